// The real service manager and event log of the system the tests run on
// (Wine's in CI). Installing and running the service is left to the
// end-to-end tests; Wine's event log stores nothing, so entries are checked
// through the seam (scm_service_control_test.cpp).

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>

#include "platform/win32/scm_service_control.h"

namespace drennik::win32 {
namespace {

const char* const kSource = "drennikTestSource";

std::wstring registryText(const wchar_t* value) {
  wchar_t text[512] = {};
  DWORD size = sizeof text;
  const LSTATUS result = ::RegGetValueW(
      HKEY_LOCAL_MACHINE,
      L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\drennikTestSource", value,
      RRF_RT_ANY | RRF_NOEXPAND, nullptr, text, &size);
  return result == ERROR_SUCCESS ? std::wstring(text) : std::wstring(L"<missing>");
}

TEST(RealServiceManagerHost, EventSourceIsRegisteredUnderTheApplicationLogAndRemoved) {
  RealServiceManagerHost host;
  ASSERT_EQ(host.registerEventSource(kSource, "C:\\drennik\\drennik.exe"), 0U);
  EXPECT_EQ(registryText(L"EventMessageFile"), L"C:\\drennik\\drennik.exe");
  DWORD types = 0;
  DWORD size = sizeof types;
  EXPECT_EQ(::RegGetValueW(HKEY_LOCAL_MACHINE,
                           L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\"
                           L"drennikTestSource",
                           L"TypesSupported", RRF_RT_REG_DWORD, nullptr, &types, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(types, 7U);
  // Wine's event log takes entries and stores none; Windows stores them.
  EXPECT_TRUE(
      host.reportEvent(kSource, EVENTLOG_WARNING_TYPE, 108, "Error from pbx:1201\r\nline two"));
  EXPECT_EQ(host.deregisterEventSource(kSource), 0U);
  EXPECT_EQ(registryText(L"EventMessageFile"), L"<missing>");
}

TEST(RealServiceManagerHost, AServiceThatIsNotInstalledHasNoState) {
  RealServiceManagerHost host;
  EXPECT_EQ(host.serviceState("drennikNoSuchService"), 0U);
  EXPECT_NE(host.deleteService("drennikNoSuchService"), 0U);
}

class NoService : public ServiceMain {
 public:
  void serviceMain() override { ++calls; }
  void control(std::uint32_t) override { ++calls; }
  int calls = 0;
};

// Windows refuses at once; Wine waits some ten seconds for a service
// manager that never calls.
TEST(RealServiceManagerHost, DispatchingFromAConsoleRunReturnsFalse) {
  RealServiceManagerHost host;
  NoService main;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(host.dispatch("drennikTestService", main));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(main.calls, 0);
  host.setStatus(SERVICE_STOPPED, 0);  // nothing to report to: ignored
}

}  // namespace
}  // namespace drennik::win32
