#include "platform/posix/control_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "fakes/fake_platform.h"
#include "platform/asio/asio_event_thread.h"

namespace drennik::posix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Replies : public ControlRequests {
 public:
  std::string controlReply(const std::string& request) override {
    requests.push_back(request);
    return request == "big" ? std::string(3'000'000, 'x') : "reply to " + request + "\n";
  }
  std::vector<std::string> requests;
};

// A running instance's side on a real io_context, and a client that asks
// from another thread while the loop runs.
class ControlSocketTest : public ::testing::Test {
 protected:
  std::optional<std::string> askWhileServing(ControlSocket& client, const std::string& request) {
    auto reply = std::async(std::launch::async, [&] { return client.ask(request); });
    while (reply.wait_for(0ms) != std::future_status::ready) io.run_for(20ms);
    return reply.get();
  }

  support::TempFolder folder;
  asio::io_context io{1};
  asio_platform::AsioEventThread thread{io};
  Replies replies;
};

TEST_F(ControlSocketTest, AnswersRequestsOnTheLoopThroughAnOwnerOnlySocket) {
  ControlSocket server(thread, folder.str());
  server.listen(replies);
  struct stat info {};
  ASSERT_EQ(::stat(server.path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600U);

  ControlSocket client(thread, folder.str());
  EXPECT_EQ(askWhileServing(client, "status"), "reply to status\n");
  EXPECT_EQ(askWhileServing(client, "metrics"), "reply to metrics\n");
  EXPECT_EQ(askWhileServing(client, "big")->size(), 3'000'000U);
  EXPECT_EQ(replies.requests, (std::vector<std::string>{"status", "metrics", "big"}));
}

TEST_F(ControlSocketTest, NoInstanceIsNoReplyAndASocketFileLeftBehindIsReplaced) {
  ControlSocket client(thread, folder.str());
  EXPECT_EQ(client.ask("status"), std::nullopt);  // no socket file
  EXPECT_EQ(ControlSocket(thread, folder.str() + "/missing").ask("status"), std::nullopt);

  {
    // What a killed instance leaves: a bound socket file nobody listens on.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = client.path();
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  EXPECT_EQ(client.ask("status"), std::nullopt);

  {
    ControlSocket server(thread, folder.str());
    server.listen(replies);
    EXPECT_EQ(askWhileServing(client, "status"), "reply to status\n");
  }
  EXPECT_FALSE(fs::exists(client.path())) << "the socket file goes with the channel";
}

TEST_F(ControlSocketTest, AFolderTooLongForASocketAddressIsReachedAllTheSame) {
  fs::path deep = folder.path();
  while (deep.string().size() < 200) deep /= "a-long-folder-name";
  fs::create_directories(deep);
  ControlSocket server(thread, deep.string());
  server.listen(replies);
  EXPECT_TRUE(fs::exists(deep / ControlSocket::kSocketName));
  ControlSocket client(thread, deep.string());
  EXPECT_EQ(askWhileServing(client, "status"), "reply to status\n");
}

TEST_F(ControlSocketTest, ASilentClientDoesNotHoldUpOthers) {
  ControlSocket server(thread, folder.str());
  server.listen(replies);
  const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  server.path().copy(address.sun_path, server.path().size());
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ControlSocket client(thread, folder.str());
  EXPECT_EQ(askWhileServing(client, "status"), "reply to status\n");
  ::close(silent);
}

TEST_F(ControlSocketTest, SighupIsTheReopenRequest) {
  ControlSocket channel(thread, folder.str());
  int reopened = 0;
  channel.watchLogReopen([&] {
    ++reopened;
    io.stop();
  });
  ::raise(SIGHUP);
  io.run_for(2s);
  EXPECT_EQ(reopened, 1);
}

}  // namespace
}  // namespace drennik::posix
