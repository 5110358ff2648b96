#pragma once
// Log lines of the SOAP front end and the host. They go to the application
// object's server log, and only while that object exists; both functions are
// safe from any thread and never throw.
//
// Lines of the front end quote what clients send (bodies, paths, names):
// callers cut each such text with CapClientText, and a line longer than
// twice kLogTextMax bytes is cut here, its full length noted.
#include <string>

namespace kuvo {

// Whether a line of this level would be written (to skip building long texts
// such as request bodies).
bool SoapLogWants(int level);
void SoapLog(int level, const std::string& text);

}  // namespace kuvo
