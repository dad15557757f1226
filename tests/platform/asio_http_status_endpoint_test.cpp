// The status endpoint on loopback: what it serves and refuses, and the
// clients it will not let hold it (the silent ones, more than it serves at
// once). Raw sockets, so that a test can send what no HTTP client would.

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/asio/http_status_endpoint.h"

namespace drennik::asio_platform {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

class Pages : public StatusPages {
 public:
  std::string metrics() const override { return "drennik_links 2\n"; }
  std::string status() const override { return "2 of 2 links up\n"; }
  std::string healthProblem() const override { return problem; }
  std::string problem;
};

// One client connection of its own io_context, every wait bounded.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // What arrives until the server closes, or until a whole response with
  // its body has come when `whole`, or until `bound` has passed (then
  // `closed` stays false).
  std::string readToEnd(std::chrono::milliseconds bound = 10s, bool whole = false) {
    std::string received;
    std::vector<char> buffer(4096);
    closed = false;
    std::function<void()> readSome = [&] {
      socket_.async_read_some(asio::buffer(buffer),
                              [&](const asio::error_code& error, std::size_t n) {
                                received.append(buffer.data(), n);
                                if (error) {
                                  closed = true;
                                  return;
                                }
                                if (whole && complete(received)) return io_.stop();
                                readSome();
                              });
    };
    readSome();
    io_.restart();
    io_.run_for(bound);
    return received;
  }

  bool closed = false;

 private:
  static bool complete(const std::string& response) {
    const auto end = response.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const auto length = response.find("Content-Length: ");
    if (length == std::string::npos || length > end) return true;
    return response.size() - end - 4 >= std::stoul(response.substr(length + 16));
  }

  asio::io_context io_;
  tcp::socket socket_;
};

std::string get(std::uint16_t port, const std::string& request) {
  Client client(port);
  client.send(request);
  // A refused request may leave the connection open: the response is read
  // to its end, not to the close.
  return client.readToEnd(10s, true);
}

class HttpEndpoint : public testing::Test {
 protected:
  HttpEndpoint() { endpoint.start("127.0.0.1", 0, pages); }

  Pages pages;
  HttpStatusEndpoint endpoint;
};

struct Exchange {
  const char* name;
  std::string request;
  std::string problem;  // of the pages
  std::string statusLine;
  std::string contentType;  // "" not checked
  std::string body;         // "" not checked
};

class Served : public HttpEndpoint, public testing::WithParamInterface<Exchange> {};

TEST_P(Served, AnswersWithItsStatusTypeAndBody) {
  const Exchange& c = GetParam();
  pages.problem = c.problem;
  const std::string response = get(endpoint.port(), c.request);
  EXPECT_EQ(response.substr(0, response.find("\r\n")), c.statusLine) << response;
  if (!c.contentType.empty()) {
    EXPECT_NE(response.find("\r\nContent-Type: " + c.contentType + "\r\n"), std::string::npos)
        << response;
  }
  if (!c.body.empty()) {
    EXPECT_EQ(response.substr(response.find("\r\n\r\n") + 4), c.body) << response;
  }
}

constexpr const char* kClose = " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Requests, Served,
    testing::Values(
        Exchange{"Metrics", std::string("GET /metrics") + kClose, "", "HTTP/1.1 200 OK",
                 "text/plain; version=0.0.4", "drennik_links 2\n"},
        Exchange{"Status", std::string("GET /status") + kClose, "", "HTTP/1.1 200 OK", "",
                 "2 of 2 links up\n"},
        Exchange{"Healthy", std::string("GET /health") + kClose, "", "HTTP/1.1 200 OK", "", "ok\n"},
        Exchange{"Unhealthy", std::string("GET /health") + kClose,
                 "2 links paused, link 1 (pbx:1201) for disk full",
                 "HTTP/1.1 503 Service Unavailable", "",
                 "2 links paused, link 1 (pbx:1201) for disk full\n"},
        Exchange{"UnknownPath", std::string("GET /metrics/x") + kClose, "",
                 "HTTP/1.1 404 Not Found", "", ""},
        Exchange{"NotAGet",
                 "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: "
                 "close\r\n\r\n",
                 "", "HTTP/1.1 404 Not Found", "", ""},
        Exchange{"NotHttp", "hello there\r\n\r\n", "", "HTTP/1.1 400 Bad Request", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpEndpoint, SilentClientsAreDroppedAndNoMoreThanTheBoundAreServedAtOnce) {
  // Timed from before the silent clients connect: their idle time starts
  // once each is taken, which a loaded machine may delay.
  const auto asked = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < HttpStatusEndpoint::kMaxConnections; ++i) {
    silent.push_back(std::make_unique<Client>(endpoint.port()));
  }
  // Every worker waits on a silent client: the next one waits unserved
  // until they are dropped.
  const std::string response = get(endpoint.port(), std::string("GET /health") + kClose);
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(response.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_GE(waited, std::chrono::seconds(HttpStatusEndpoint::kIdleSeconds) - 1500ms);
  EXPECT_LT(waited, std::chrono::seconds(HttpStatusEndpoint::kIdleSeconds) + 5s);
  for (auto& client : silent) {
    EXPECT_EQ(client->readToEnd(2s), "");
    EXPECT_TRUE(client->closed) << "dropped, unanswered";
  }
  // Served at once again.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(get(endpoint.port(), std::string("GET /health") + kClose).substr(0, 15),
            "HTTP/1.1 200 OK");
  EXPECT_LT(std::chrono::steady_clock::now() - again, 1s);
}

TEST_F(HttpEndpoint, APortInUseIsRefusedAndAStoppedEndpointFreesItsPort) {
  const std::uint16_t port = endpoint.port();
  HttpStatusEndpoint second;
  EXPECT_THROW(second.start("127.0.0.1", port, pages), std::runtime_error);
  endpoint.stop();
  EXPECT_EQ(endpoint.port(), 0);
  EXPECT_THROW(Client{port}, std::system_error) << "nothing listens any more";
  second.start("127.0.0.1", port, pages);
  EXPECT_EQ(get(port, std::string("GET /status") + kClose).substr(0, 15), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace drennik::asio_platform
