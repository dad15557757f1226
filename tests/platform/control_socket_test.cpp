#include "platform/posix/control_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_platform.h"
#include "platform/asio/asio_event_thread.h"
#include "platform/asio/asio_request_server.h"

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

// A running instance's side, which serves on a thread of its own, and a
// client that asks from another thread while the event loop runs too.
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

TEST_F(ControlSocketTest, AnswersRequestsOffTheEventThreadThroughAnOwnerOnlySocket) {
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

int connectedTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// A soft open-file limit a little above the descriptors open now, every
// descriptor below it taken; all given back, and the limit restored, at
// the end.
class DescriptorsFilled {
 public:
  DescriptorsFilled() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 32;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
  }
  ~DescriptorsFilled() {
    release(taken_.size());
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsFilled(const DescriptorsFilled&) = delete;
  DescriptorsFilled& operator=(const DescriptorsFilled&) = delete;

  void release(std::size_t count) {
    for (; count > 0 && !taken_.empty(); --count) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

struct NoDescriptorCase {
  const char* name;
  bool spare;  // the server could take its spare descriptor at the start
};

void PrintTo(const NoDescriptorCase& c, std::ostream* out) { *out << c.name; }

class ControlSocketWithoutDescriptors : public ControlSocketTest,
                                        public testing::WithParamInterface<NoDescriptorCase> {};

// An accept that met EMFILE was armed again at once: the collector spun at
// 100 % of a CPU and --status got no answer.
TEST_P(ControlSocketWithoutDescriptors, AClientThatFindsNoDescriptorLeavesTheLoopIdle) {
  const NoDescriptorCase& c = GetParam();
  ControlSocket server(thread, folder.str());
  ControlSocket client(thread, folder.str());
  {
    // UBSan checks a virtual call by reading memory through a pipe, which
    // fails with no descriptor left: the calls checked once before pass.
    ControlSocket warm(thread, folder.str() + "/warm");
    fs::create_directory(folder.path() / "warm");
    warm.listen(replies);
    ASSERT_EQ(askWhileServing(warm, "status"), "reply to status\n");
  }
  const int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::optional<DescriptorsFilled> filled;
  if (c.spare) {
    server.listen(replies);
    filled.emplace();
  } else {
    filled.emplace();
    filled->release(2);  // the folder and the listening socket, no spare
    server.listen(replies);
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  server.path().copy(address.sun_path, server.path().size());
  ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // With the spare, the server may have taken and closed it already: no
  // SIGPIPE for that.
  const ssize_t sent = ::send(waiting, "status\n", 7, MSG_NOSIGNAL);
  ASSERT_TRUE(sent == 7 || (c.spare && sent < 0 && (errno == EPIPE || errno == ECONNRESET)))
      << std::strerror(errno);

  const std::size_t before = server.handlersRun();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(server.handlersRun() - before, 20U) << "the loop spun";
  if (c.spare) {
    // Closed with the request unread: the end of the stream, or a reset.
    char byte = 0;
    const ssize_t n = ::read(waiting, &byte, 1);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "taken and closed unanswered";
  }

  filled.reset();
  EXPECT_EQ(askWhileServing(client, "status"), "reply to status\n");
  if (!c.spare) {
    char reply[64] = {};
    EXPECT_GT(::read(waiting, reply, sizeof reply), 0) << "answered once descriptors freed";
    EXPECT_STREQ(reply, "reply to status\n");
  }
  ::close(waiting);
}

INSTANTIATE_TEST_SUITE_P(Cases, ControlSocketWithoutDescriptors,
                         testing::Values(NoDescriptorCase{"with_the_spare", true},
                                         NoDescriptorCase{"without_a_spare", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlSocketTest, ServesAtMostSixteenConnectionsAndDropsIdleOnes) {
  ControlSocket server(thread, folder.str());
  server.listen(replies);
  std::vector<int> silent;
  for (int i = 0; i < asio_platform::RequestServer::kMaxConnections; ++i) {
    silent.push_back(connectedTo(server.path()));
  }
  io.run_for(200ms);
  ControlSocket client(thread, folder.str());
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(askWhileServing(client, "status"), "reply to status\n");
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_GT(waited, 4s) << "served beside sixteen others";
  EXPECT_LT(waited, 8s) << "the silent ones were not dropped after 5 s";
  for (const int fd : silent) {
    char byte = 0;
    EXPECT_EQ(::read(fd, &byte, 1), 0);
    ::close(fd);
  }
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
