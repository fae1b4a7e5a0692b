// The shell module in a real web view, with test pages of its own (tools/window-probe): what the
// page's bridge answers, that only our own top document holds the key, that frames from
// elsewhere never load, and that of events sent at once only the newest reaches the page.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "plimo/base/json.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace plimo::app::window {
namespace {

using namespace std::chrono_literals;
using testsupport::slurp;

class WindowBridge : public testsupport::TempDirTest {};

const base::json::Value* member(const base::json::Value& v, std::string_view key) {
  const base::json::Object* o = v.if_object();
  return o != nullptr ? o->find(key) : nullptr;
}

std::string text_of(const base::json::Value* v) {
  if (v == nullptr) return "<missing>";
  if (const std::string* s = v->if_string()) return *s;
  return base::json::to_compact(*v);
}

TEST_F(WindowBridge, OnlyOurTopDocumentCommandsAndNewestEventsReachThePage) {
  test::Xvfb x;
  ASSERT_TRUE(x.started());
  testsupport::ChildOptions o;
  o.env = test::window_env(x);
  o.out = dir_ / "probe.out";
  o.err = dir_ / "probe.err";
  // Where the frames from elsewhere point: a loopback listener that must never see a connection.
  const int watch = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(watch, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(watch, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(watch, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(watch, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  testsupport::ChildProcess probe({PLIMO_WINDOW_PROBE, PLIMO_WINDOW_MODULE_DIR, port}, o);
  auto status = probe.wait_for(120s);
  ASSERT_TRUE(status) << slurp(dir_ / "probe.err");
  ASSERT_EQ(*status, 0) << slurp(dir_ / "probe.err");
  const std::string out = slurp(dir_ / "probe.out");
  auto report = base::json::parse(out);
  ASSERT_TRUE(report) << out;

  EXPECT_EQ(text_of(member(*report, "bridge")), "true");
  // A reply comes back as the JSON the program gave, line separators included.
  EXPECT_EQ(text_of(member(*report, "echo")), R"({"a":1,"s":"x)"
                                              "\xe2\x80\xa8"
                                              R"(y"})");
  EXPECT_EQ(text_of(member(*report, "fail")), "no such command: fail");
  // A message without this run's key is refused, whatever the view's address reads.
  EXPECT_EQ(text_of(member(*report, "forged")), "Command echo not allowed by ACL");
  const base::json::Value* frame = member(*report, "frame");
  ASSERT_NE(frame, nullptr) << out;
  EXPECT_EQ(text_of(member(*frame, "bridge")), "undefined");
  EXPECT_EQ(text_of(member(*frame, "answer")), "Command echo not allowed by ACL");
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte += (i == 0 ? "" : ",") + std::to_string(i);
  // A byte answer arrives as an ArrayBuffer holding exactly the bytes.
  EXPECT_EQ(text_of(member(*report, "bytes")), every_byte);
  EXPECT_EQ(text_of(member(*report, "ticks")), "[3]");
  EXPECT_EQ(text_of(member(*report, "location")), "plimo://app/index.html");

  const std::string err = slurp(dir_ / "probe.err");
  pollfd pending{watch, POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 0), 0) << "a frame from elsewhere was loaded";
  ::close(watch);
  EXPECT_NE(err.find("navigation refused: data:text/html"), std::string::npos) << err;
  EXPECT_NE(err.find("without the bridge key refused"), std::string::npos) << err;
}

}  // namespace
}  // namespace plimo::app::window
