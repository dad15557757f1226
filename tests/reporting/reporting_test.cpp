#include <gtest/gtest.h>

#include "fakes/fake_platform.h"
#include "service/tcp_client_svc.h"

namespace drennik {
namespace {

using fakes::FakePlatform;

TEST(LogEvent, JoinsLinesWithCrLfAndWritesBothChannels) {
  FakePlatform fake;
  TCPClientSvc svc(fake.view());
  svc.LogEvent(0, 110, {"one", "", "three"});
  ASSERT_EQ(fake.serviceControl.entries.size(), 1U);
  EXPECT_EQ(fake.serviceControl.entries[0].text, "one\r\n\r\nthree");
  EXPECT_EQ(fake.serviceControl.entries[0].type, 0);
  EXPECT_EQ(fake.serviceControl.entries[0].id, 110);
  EXPECT_NE(fake.logText().find("one\r\n\r\nthree"), std::string::npos);
}

}  // namespace
}  // namespace drennik
