// Interoperation with liblo, an independent OSC implementation: we read what it writes, it reads
// what we write, and the real `oscsend` program reaches our parser over loopback UDP.
#include <gtest/gtest.h>
#include <lo/lo.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "osc_test_util.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/platform/udp.hpp"

// POSIX leaves this declaration to the program. run() passes it on so that the child inherits the
// test's environment, PATH included.
extern char** environ;

namespace plimo::osc {
namespace {

using test::describe;
using test::Raw;
using test::read_all;
using test::view;

// liblo serialisations come back in malloc'd memory.
struct CBuffer {
  void* data = nullptr;
  std::size_t size = 0;
  ~CBuffer() { std::free(data); }
  // The view borrows the buffer, so parsed messages and their strings are valid only while this
  // object lives.
  ByteView bytes() const { return ByteView(static_cast<const std::uint8_t*>(data), size); }
};

// A message with every argument type both sides know.
lo_message liblo_all_types() {
  lo_message m = lo_message_new();
  lo_message_add_int32(m, -7);
  lo_message_add_float(m, 2.5f);
  lo_message_add_string(m, "h\xC3\xA9llo");
  const std::uint8_t blob_bytes[5] = {1, 2, 3, 4, 5};
  lo_blob blob = lo_blob_new(5, blob_bytes);
  lo_message_add_blob(m, blob);
  // The message holds its own copy of the blob's bytes, so the blob can be freed as soon as it has
  // been added.
  lo_blob_free(blob);
  lo_message_add_int64(m, -1234567890123LL);
  lo_message_add_timetag(m, lo_timetag{0x01020304u, 0x05060708u});
  lo_message_add_double(m, 0.1);
  lo_message_add_symbol(m, "sym");
  lo_message_add_char(m, 'x');
  std::uint8_t midi[4] = {1, 0x90, 60, 127};
  lo_message_add_midi(m, midi);
  lo_message_add_true(m);
  lo_message_add_false(m);
  lo_message_add_nil(m);
  lo_message_add_infinitum(m);
  return m;
}

// These are the strings read_all gives for the message above. A symbol reads back as a plain
// string, the char appears as its hex code (0x78 is 'x'), and the time tag's two halves join into
// one 64-bit hex number without its leading zero. The last four tags carry no value.
const std::vector<std::string> kAllTypesExpected = {"i:-7",
                                                    "f:2.5",
                                                    "s:h\xC3\xA9llo",
                                                    "b:0102030405",
                                                    "h:-1234567890123",
                                                    "t:102030405060708",
                                                    "d:0.10000000000000001",
                                                    "s:sym",
                                                    "c:78",
                                                    "m:01903c7f",
                                                    "T",
                                                    "F",
                                                    "N",
                                                    "I"};

TEST(OscLiblo, WeReadLibloMessages) {
  lo_message m = liblo_all_types();
  CBuffer buf;
  // Given a null target, liblo allocates the buffer itself and stores its length through the last
  // argument. The result is separate from the message, which can therefore be freed before
  // parsing.
  buf.data = lo_message_serialise(m, "/liblo/all", nullptr, &buf.size);
  lo_message_free(m);
  ASSERT_NE(buf.data, nullptr);

  auto parsed = osc_parse_message(buf.bytes());
  ASSERT_TRUE(parsed) << describe(parsed.error());
  EXPECT_EQ(parsed->address, "/liblo/all");
  EXPECT_EQ(parsed->type_tags, "ifsbhtdScmTFNI");
  bool stayed_empty = false;
  EXPECT_EQ(read_all(*parsed, &stayed_empty), kAllTypesExpected);
  EXPECT_TRUE(stayed_empty);
}

TEST(OscLiblo, WeWalkLibloNestedBundles) {
  auto msg = [](int v) {
    lo_message m = lo_message_new();
    lo_message_add_int32(m, v);
    return m;
  };
  // The bundles are nested as outer, inner, innermost, with "/four" added to the outer one after
  // the inner bundle. The walk has to go down into a nested bundle where it stands and then carry
  // on with its parent, so "/four" must come last.
  lo_bundle outer = lo_bundle_new(LO_TT_IMMEDIATE);
  lo_bundle_add_message(outer, "/one", msg(1));
  lo_bundle inner = lo_bundle_new(LO_TT_IMMEDIATE);
  lo_bundle_add_message(inner, "/two", msg(2));
  lo_bundle innermost = lo_bundle_new(LO_TT_IMMEDIATE);
  lo_bundle_add_message(innermost, "/three", liblo_all_types());
  lo_bundle_add_bundle(inner, innermost);
  lo_bundle_add_bundle(outer, inner);
  lo_bundle_add_message(outer, "/four", msg(4));

  CBuffer buf;
  buf.data = lo_bundle_serialise(outer, nullptr, &buf.size);
  // The recursive form also frees the nested bundles and the messages inside them, so none of
  // those handles may be used afterwards.
  lo_bundle_free_recursive(outer);
  ASSERT_NE(buf.data, nullptr);

  std::vector<std::string> seen;
  auto st = osc_walk(buf.bytes(), [&](const OscMessage& m) {
    std::string line(m.address);
    for (const auto& a : read_all(m)) line += " " + a;
    seen.push_back(line);
  });
  ASSERT_TRUE(st) << describe(st.error());
  std::string three = "/three";
  for (const auto& a : kAllTypesExpected) three += " " + a;
  EXPECT_EQ(seen, (std::vector<std::string>{"/one i:1", "/two i:2", three, "/four i:4"}));
}

TEST(OscLiblo, LibloBundlesNestedDeeperThanEightAreRefused) {
  for (int levels : {8, 9}) {
    lo_bundle top = lo_bundle_new(LO_TT_IMMEDIATE);
    lo_bundle b = top;
    // The top bundle already counts as level one, so the loop adds levels - 1 more. With 8 the
    // message lies inside eight bundles, the deepest nesting accepted; with 9 the walk must report
    // TooDeep before the handler sees anything.
    for (int i = 1; i < levels; ++i) {
      lo_bundle next = lo_bundle_new(LO_TT_IMMEDIATE);
      lo_bundle_add_bundle(b, next);
      b = next;
    }
    lo_bundle_add_message(b, "/deep", lo_message_new());
    CBuffer buf;
    buf.data = lo_bundle_serialise(top, nullptr, &buf.size);
    lo_bundle_free_recursive(top);
    ASSERT_NE(buf.data, nullptr);
    int calls = 0;
    auto st = osc_walk(buf.bytes(), [&](const OscMessage&) { ++calls; });
    if (levels == 8) {
      EXPECT_TRUE(st);
      EXPECT_EQ(calls, 1);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), OscError{OscErrorKind::TooDeep});
      EXPECT_EQ(calls, 0);
    }
  }
}

// Our writer's messages, with every argument type liblo also knows.
Bytes our_all_types(const char* address) {
  Bytes m;
  osc_write_head(m, address, "ifsbhtdScmTFNI");
  osc_write_i32(m, -7);
  osc_write_f32(m, 2.5f);
  osc_write_string(m, "h\xC3\xA9llo");
  // The blob, 64-bit integer, time tag and double are laid out by hand as big-endian bytes. The
  // blob is its size 5, five data bytes and three NULs, which bring the data to a multiple of 4.
  Raw extra;
  extra.u32(5).bytes({1, 2, 3, 4, 5, 0, 0, 0});
  extra.u64(static_cast<std::uint64_t>(-1234567890123LL)).u64(0x0102030405060708ull);
  double d = 0.1;
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  extra.u64(bits);
  m.insert(m.end(), extra.b.begin(), extra.b.end());
  osc_write_string(m, "sym");
  osc_write_i32(m, 'x');
  m.insert(m.end(), {1, 0x90, 60, 127});
  return m;
}

// liblo points its arguments into 4-aligned storage while lo_arg asks for 8: copy the values out
// instead of accessing union members through a misaligned pointer.
template <class T>
T arg_as(const lo_arg* a) {
  T v;
  std::memcpy(&v, static_cast<const void*>(a), sizeof v);
  return v;
}
// A string argument's characters start at the argument's own address. The pointer is borrowed and
// ends with the liblo message.
const char* arg_text(const lo_arg* a) { return reinterpret_cast<const char*>(a); }

// The tags and the count are checked before argv is indexed. A failed ASSERT leaves only this
// helper, so the calling test goes on after it.
void expect_all_types(const char* types, lo_arg** argv, int argc) {
  ASSERT_STREQ(types, "ifsbhtdScmTFNI");
  ASSERT_EQ(argc, 14);
  EXPECT_EQ(arg_as<std::int32_t>(argv[0]), -7);
  EXPECT_EQ(arg_as<float>(argv[1]), 2.5f);
  EXPECT_STREQ(arg_text(argv[2]), "h\xC3\xA9llo");
  // liblo hands over a blob argument in its own blob layout, size first and data after, so the
  // pointer can be passed to the blob accessors as it is.
  EXPECT_EQ(lo_blob_datasize(reinterpret_cast<lo_blob>(argv[3])), 5u);
  EXPECT_EQ(std::memcmp(lo_blob_dataptr(reinterpret_cast<lo_blob>(argv[3])), "\1\2\3\4\5", 5), 0);
  EXPECT_EQ(arg_as<std::int64_t>(argv[4]), -1234567890123LL);
  EXPECT_EQ(arg_as<lo_timetag>(argv[5]).sec, 0x01020304u);
  EXPECT_EQ(arg_as<lo_timetag>(argv[5]).frac, 0x05060708u);
  EXPECT_EQ(arg_as<double>(argv[6]), 0.1);
  EXPECT_STREQ(arg_text(argv[7]), "sym");
  EXPECT_EQ(arg_as<char>(argv[8]), 'x');
  using Midi = std::array<std::uint8_t, 4>;
  EXPECT_EQ(arg_as<Midi>(argv[9]), (Midi{1, 0x90, 60, 127}));
}

TEST(OscLiblo, LibloReadsOurMessages) {
  Bytes empty_tags;
  osc_write_head(empty_tags, "/VMC/Ext/Blend/Apply", "");
  Bytes vmc;
  osc_write_head(vmc, "/VMC/Ext/Bone/Pos", "sfffffff");
  osc_write_string(vmc, "Hips");
  for (int i = 0; i < 7; ++i) osc_write_f32(vmc, 0.25f * static_cast<float>(i));

  for (const Bytes* d : {&empty_tags, &vmc}) {
    int result = 0;
    Bytes copy = *d;  // liblo converts in place
    lo_message m = lo_message_deserialise(copy.data(), copy.size(), &result);
    ASSERT_NE(m, nullptr) << "liblo error " << result;
    // The loop holds pointers to the two originals, so comparing addresses tells which case is
    // running. The first checks that a lone comma is read as a message with no arguments.
    if (d == &empty_tags) {
      EXPECT_EQ(lo_message_get_argc(m), 0);
    } else {
      ASSERT_STREQ(lo_message_get_types(m), "sfffffff");
      lo_arg** argv = lo_message_get_argv(m);
      EXPECT_STREQ(arg_text(argv[0]), "Hips");
      // Index 0 is the bone name, so the floats start at 1. Multiples of 0.25 this small are exact
      // in binary, which makes plain equality a fair test.
      for (int i = 0; i < 7; ++i) EXPECT_EQ(arg_as<float>(argv[1 + i]), 0.25f * static_cast<float>(i));
    }
    lo_message_free(m);
  }

  Bytes all = our_all_types("/ours/all");
  int result = 0;
  lo_message m = lo_message_deserialise(all.data(), all.size(), &result);
  ASSERT_NE(m, nullptr) << "liblo error " << result;
  expect_all_types(lo_message_get_types(m), lo_message_get_argv(m), lo_message_get_argc(m));
  lo_message_free(m);
}

// Our bundles dispatched by a liblo server (a Unix-socket one, so nothing listens on the network).
class LibloServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test programs that run at the same time from sharing a
    // socket path.
    dir_ = std::filesystem::temp_directory_path() / ("plimo-osc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string path = (dir_ / "lo.sock").string();
    server_ = lo_server_new_with_proto(path.c_str(), LO_UNIX, nullptr);
    ASSERT_NE(server_, nullptr);
    // A null path and null types match every message. The callback is static because liblo takes a
    // C function pointer, so the fixture travels along as user data.
    lo_server_add_method(server_, nullptr, nullptr, &LibloServer::on_message, this);
  }
  void TearDown() override {
    // TearDown also runs when the assertion in SetUp failed, and the server may then be null. The
    // server goes first, as its socket lies in the directory removed next.
    if (server_) lo_server_free(server_);
    std::filesystem::remove_all(dir_);
  }
  static int on_message(const char* path, const char* types, lo_arg** argv, int argc, lo_message, void* self) {
    auto* t = static_cast<LibloServer*>(self);
    std::string line = path;
    line += " ";
    line += types;
    if (std::string(types) == "i") line += " " + std::to_string(arg_as<std::int32_t>(argv[0]));
    if (std::string(path) == "/ours/all") expect_all_types(types, argv, argc);
    t->received_.push_back(line);
    // Zero tells liblo that the message was handled and need not be offered to another method.
    return 0;
  }

  std::filesystem::path dir_;
  lo_server server_ = nullptr;
  std::vector<std::string> received_;
};

TEST_F(LibloServer, DispatchesOurBundles) {
  struct Sink final : DatagramSink {
    std::vector<Bytes> datagrams;
    void send(ByteView d) override { datagrams.emplace_back(d.begin(), d.end()); }
  } sink;
  // A "/count" message is 16 bytes, or 20 with its size field, so nine fit: 16 + 9 * 20 = 196.
  // Twenty of them fill two datagrams and leave two messages in a third, where the 92-byte
  // "/ours/all" still fits: 56 + 4 + 92 = 152.
  OscBundleWriter w(200);
  w.begin_frame();
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    w.message.clear();
    osc_write_head(w.message, "/count", "i");
    osc_write_i32(w.message, i);
    osc_bundle_push(w, sink);
    expected.push_back("/count i " + std::to_string(i));
  }
  w.message = our_all_types("/ours/all");
  osc_bundle_push(w, sink);
  expected.push_back("/ours/all ifsbhtdScmTFNI");
  w.end_frame(sink);
  ASSERT_GT(sink.datagrams.size(), 1u);
  EXPECT_EQ(w.packets, sink.datagrams.size());

  for (auto& d : sink.datagrams) {
    EXPECT_LE(d.size(), 200u);
    // A negative result means liblo rejected the data. The header's time tag says "immediately",
    // so the callbacks run inside this call instead of being queued, and received_ is complete
    // once the loop ends.
    ASSERT_GE(lo_server_dispatch_data(server_, d.data(), d.size()), 0);
  }
  EXPECT_EQ(received_, expected);
}

// Runs a program to completion; gives its exit status.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // The pointers borrow from args, which outlives the child's start, and the list must end in a
  // null pointer for posix_spawnp.
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A program that was killed by a signal has no exit status and gives -1, as a failed start does.
  // Zero therefore means that it ran and exited normally.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OscLiblo, OscsendProgramReachesOurParser) {
  // Port 0 lets the system pick a free port, which is read back below and given to oscsend. The
  // timeout turns a lost datagram into a test failure instead of an endless wait.
  auto sock = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
  ASSERT_TRUE(sock) << sock.error().message;
  ASSERT_TRUE(sock->set_recv_timeout(std::chrono::seconds(5)));
  const auto local = sock->local_addr();
  ASSERT_TRUE(local);
  const std::string port = std::to_string(local->port());

  struct Case {
    std::vector<std::string> args;  // after host and port
    std::string address;
    std::string tags;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"/a/b", "ifsTFd", "1", "2.5", "hi", "3.0"}, "/a/b", "ifsTFd", {"i:1", "f:2.5", "s:hi", "T", "F", "d:3"}},
      {{"/c", "hSmcNI", "9000000000", "symbol", "01903c7f", "z"},
       "/c",
       "hSmcNI",
       {"h:9000000000", "s:symbol", "m:01903c7f", "c:7a", "N", "I"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"oscsend", "127.0.0.1", port};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The socket is bound before the program starts, so the datagram waits in its queue while
    // run() waits for the exit.
    ASSERT_EQ(run(args), 0) << "oscsend failed";

    std::uint8_t buf[2048];
    auto got = sock->recv_from(buf);
    ASSERT_TRUE(got) << got.error().message;
    std::vector<std::string> seen;
    std::string address, tags;
    auto st = osc_walk(ByteView(buf, got->size), [&](const OscMessage& m) {
      // The message only views buf, so address and tags are copied into strings that can be
      // compared after the walk.
      address = m.address;
      tags = m.type_tags;
      seen = read_all(m);
    });
    ASSERT_TRUE(st) << describe(st.error());
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(tags, c.tags);
    EXPECT_EQ(seen, c.expected);
  }
}

}  // namespace
}  // namespace plimo::osc
