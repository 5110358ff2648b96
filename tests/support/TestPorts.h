#pragma once
// Ports for the programs a test starts, when the test must name the port
// before the program binds it. A port of the kernel's range for outgoing
// connections (/proc/sys/net/ipv4/ip_local_port_range) may be taken meanwhile
// by any process that connects anywhere; these ports lie outside it, were
// free on every address when chosen, and are claimed, for the life of the
// test process, against the tests of this machine that choose theirs here
// too (a lock file of each port in a folder of the user's under the
// system's temporary folder; tests/server/tools/program_home.py claims them
// alike).
//
// A program that can bind port 0 and say which port it got is better
// started that way (see SoapEndpointPort in tests/server).
#include <cstdint>

namespace kuvo::test {

// The first of `count` ports in a row (1 to 16), chosen as above at random;
// 0 when none could be found.
uint16_t PortOutsideTheOutgoingRange(int count = 1);

}  // namespace kuvo::test
