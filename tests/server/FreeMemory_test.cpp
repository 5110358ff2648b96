// Free memory goes back to the system when the work that used it is over,
// also when the trim is asked too soon after the last one: it is then done
// when the interval is over, by whoever asked it.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <system_error>
#if defined(KUVO_ADDRESS_SANITIZER)
// The address sanitizer's count of the bytes its allocator has handed out.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "FreeMemory.h"
#include "SoapHttpServer.h"
#include "SoapParser.h"
#include "SoapServerUser.h"
#include "SoapTestSupport.h"
#include "SoapThread.h"
#include "SoapUserList.h"

namespace kuvo {
namespace {

using namespace std::chrono_literals;
using test::ClientEnvelope;
using test::Exchange;
using test::PostRequest;
using test::TSoapTestHome;
using test::TSoapTestServer;
using test::WaitFor;

class FreeMemoryReturn : public ::testing::Test {
 protected:
  ~FreeMemoryReturn() override { SOAPUserList().SetLoginTimeout(0ms); }

  // Trims now (once the interval since the last trim is over); the count of
  // trims after it. What is asked within the next second is too soon.
  static int TrimNow() {
    const int before = FreeMemoryReturns();
    EXPECT_TRUE(WaitFor([&] {
      ReturnFreeMemory();
      return FreeMemoryReturns() > before;
    }));
    return FreeMemoryReturns();
  }

  TSoapTestHome home_{"[General]\nIPAddress=127.0.0.1\n"};
};

TEST_F(FreeMemoryReturn, ATrimAskedTooSoonWhenThePoolFallsIdleRunsAfterTheInterval) {
  TSoapTestServer server;  // workers idle for a minute before they retire
  ASSERT_EQ(Exchange(server.Port(), PostRequest("/soap/IIeQor3Service", ClientEnvelope("Connect", {}))).status, 200);
  ASSERT_TRUE(WaitFor([] { return IdleSOAPThreadCount() == SOAPThreadCount(); }));

  const int trimmed = TrimNow();
  // The last busy worker falls idle within the interval: its trim is too
  // soon, and the sleeping worker does it later.
  ASSERT_EQ(Exchange(server.Port(), PostRequest("/soap/IIeQor3Service", ClientEnvelope("Connect", {}))).status, 200);
  EXPECT_TRUE(WaitFor([&] { return FreeMemoryReturns() > trimmed; }, 5s));
  EXPECT_EQ(IdleSOAPThreadCount(), SOAPThreadCount());
  EXPECT_GE(SOAPThreadCount(), 1);
}

TEST_F(FreeMemoryReturn, ATrimAskedTooSoonWhenSessionsExpireRunsAfterTheInterval) {
  // No workers: the session list's own thread does the trim it left.
  SOAPUserList().SetLoginTimeout(8s);
  {
    Te3SOAPParser p;
    p.SetMethodName("Connect");
    ASSERT_TRUE(SOAPUserList().FindOrCreate("", kSoapServicePath, p, "10.0.0.1"));
  }
  const int trimmed = TrimNow();
  ASSERT_EQ(SOAPUserList().ExpireIdle(TSOAPUserList::TClock::now() + 1h), 1);
  EXPECT_TRUE(WaitFor([&] { return FreeMemoryReturns() > trimmed; }, 6s));
}

TEST_F(FreeMemoryReturn, ATrimAskedTooSoonByARetiringWorkerRunsAfterTheInterval) {
  // The worker falls idle (a trim) and retires 300 ms later: its trim on
  // retiring is too soon, and it does it after the interval on its way out.
  TSoapLimits limits;
  limits.workerIdleTime = 300ms;
  TSoapTestServer server(limits);
  ASSERT_EQ(Exchange(server.Port(), PostRequest("/soap/IIeQor3Service", ClientEnvelope("Connect", {}))).status, 200);
  ASSERT_TRUE(WaitFor([] { return SOAPThreadCount() == 0; }));
  const int retired = FreeMemoryReturns();
  EXPECT_TRUE(WaitFor([&] { return FreeMemoryReturns() > retired; }, 5s));
  EXPECT_EQ(PendingFreeMemoryTime(), TTrimClock::time_point{});
}

TEST_F(FreeMemoryReturn, AnIdleWorkerKeepsNoXmlBlocks) {
#if defined(KUVO_ADDRESS_SANITIZER)
  // A request of many elements fills the worker's XML arena (far beyond the
  // 16 MiB its thread may keep for the next document); once the worker
  // sleeps, none of it is still allocated.
  TSoapTestServer server;
  const std::string connect = ClientEnvelope("Connect", {});
  ASSERT_EQ(Exchange(server.Port(), PostRequest("/soap/IIeQor3Service", connect)).status, 200);
  ASSERT_TRUE(WaitFor([] { return IdleSOAPThreadCount() == SOAPThreadCount(); }));
  const size_t before = __sanitizer_get_current_allocated_bytes();
  std::string many;
  for (int i = 0; i < 200000; ++i) many += "<p/>";
  const size_t at = connect.find("<soap:Body>");
  ASSERT_NE(at, std::string::npos);
  const std::string big = connect.substr(0, at) + "<soap:Header>" + many + "</soap:Header>" + connect.substr(at);
  ASSERT_EQ(Exchange(server.Port(), PostRequest("/soap/IIeQor3Service", big)).status, 200);
  ASSERT_TRUE(WaitFor([] { return IdleSOAPThreadCount() == SOAPThreadCount(); }));
  EXPECT_TRUE(WaitFor([&] { return __sanitizer_get_current_allocated_bytes() < before + (4u << 20); }, 3s))
      << (__sanitizer_get_current_allocated_bytes() - before) << " bytes more allocated";
#else
  GTEST_SKIP() << "counts allocated bytes with the address sanitizer";
#endif
}

// A part of the program that could not start for want of address space
// says so and names the limit; other failures, and a failure without a
// limit, are told as they are.
TEST(WantOfAddressSpace, NamesTheLimit) {
  const std::system_error noThread(std::make_error_code(std::errc::resource_unavailable_try_again));
  const std::system_error noMemory(std::make_error_code(std::errc::not_enough_memory));
  const std::system_error refused(std::make_error_code(std::errc::connection_refused));
  const std::bad_alloc noBlock;
  const std::runtime_error other("The ORB did not start on port 1");
  const uint64_t limit = uint64_t{250} << 20;
  const std::string need = std::to_string(kStartAddressSpace >> 20) + " MiB";
  const struct {
    const char* what;
    const std::exception& e;
    uint64_t limit;
    bool named;
  } rows[] = {
      {"no thread", noThread, limit, true},   {"no memory", noMemory, limit, true},
      {"no block", noBlock, limit, true},     {"no thread, no limit", noThread, 0, false},
      {"refused", refused, limit, false},     {"another failure", other, limit, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string text = WantOfAddressSpaceText(row.e, row.limit);
    if (!row.named) {
      EXPECT_EQ(text, "");
      continue;
    }
    EXPECT_EQ(text, "too little address space under the address-space limit (ulimit -v, LimitAS=) of 250 MiB; "
                    "the program needs " + need);
  }
}

}  // namespace
}  // namespace kuvo
