// The camera service with the extension in this process and its clients in others (peer
// programs) or on hand-driven sockets.

#include "platform/camera/CMIOHardware.h"
#include "platform/camera/CameraMessageCodec.h"
#include "platform/camera/CameraService.h"
#include "platform/io/ByteOrder.h"
#include "platform/log/MemorySink.h"
#include "platform/media/SealedMemory.h"
#include "platform/sys/Timing.h"
#include "tests/platform/camera/double/CameraTestSupport.h"
#include "tests/platform/camera/double/RawCameraClient.h"
#include "tests/platform/camera/double/TestCameraExtension.h"
#include "tests/support/ChildProgram.h"

#include "tests/support/EnvScope.h"
#include "tests/support/PlantedThing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace qv::camera {
namespace {

using namespace std::chrono_literals;
using namespace message;
using test::RawCameraClient;
using test::TestCameraExtension;

// Serves both as the identifier a device reserves its sink for and as the answer a test's resolver
// gives for the process that should have it.
const char* const kAppIdentifier = "com.lantrel.QuorviMac";

// The extension runs inside the test process, so raw clients opened here carry the test's own pid
// in the service's log lines, while peer programs carry theirs. The socket lies in the fixture's
// own folder, and nothing listens there until a test calls start().
class CameraServiceTest : public ::testing::Test {
protected:
    // Without an identifier any client may drive the sink; with one, only a client for which the
    // resolver returns it. A test may call this again once it has stopped the service, which
    // replaces both extension and device. A failed ASSERT leaves only this helper, not the calling
    // test.
    void start(std::optional<std::string> allowedSinkClient = std::nullopt,
               ClientIdentityResolver resolver = nullptr) {
        extension = TestCameraExtension::create();
        device = extension->addDevice({"Test Camera", "TEST-CAMERA-0001", allowedSinkClient});
        // Installed before the service starts, so that even the first client is identified by it.
        extension->provider()->setClientIdentityResolver(std::move(resolver));
        auto started = CMIOExtensionProvider::startService(extension->provider(), folder.socket());
        ASSERT_TRUE(started) << started.error().description;
    }
    void TearDown() override {
        // extension is null where a test has stopped the service itself and reset the pointer, or
        // has never called start().
        if (extension) CMIOExtensionProvider::stopService(extension->provider());
    }

    std::unique_ptr<qv::test::ChildProgram> peer(const std::string& mode, std::vector<std::string> args) {
        // The mode must be the program's first argument, so the common options go in front of the
        // caller's.
        args.insert(args.begin(), {mode, "--socket", folder.socket().string(), "--uid", "TEST-CAMERA-0001"});
        return std::make_unique<qv::test::ChildProgram>(qv::test::builtProgram("camera_test_peer"), args);
    }

    // A raw client that has greeted and started the device's sink.
    RawCameraClient sinkDriver(const Model& model) {
        auto client = RawCameraClient::connect(folder.socket());
        EXPECT_TRUE(client);
        auto greeted = client->greet();
        EXPECT_TRUE(greeted);
        const auto& d = model.devices.at(0);
        // Stream 0 of a test device is its source and stream 1 its sink. The fields are request
        // id, operation, object, an empty property address, stream and no value.
        client->send(Request{1, Operation::startStream, d.id, {}, d.streams.at(1).id, {}});
        // Waiting for the reply means the sink has been granted before a caller sends its first
        // buffer.
        auto reply = client->receiveA<Reply>();
        EXPECT_TRUE(reply && reply->status == 0);
        return std::move(*client);
    }

    // Connects for one greeting and hangs up again, so it holds no place among the service's
    // connections afterwards. A failure gives a model without devices, which the callers' size
    // checks or at(0) then expose.
    Model currentModel() {
        auto client = RawCameraClient::connect(folder.socket());
        return client ? client->greet().value_or(Model{}) : Model{};
    }

    test::TempFolder folder;
    std::shared_ptr<TestCameraExtension> extension;
    std::shared_ptr<test::TestCameraDevice> device;
};

TEST_F(CameraServiceTest, OnlyOneServicePerSocketRuns) {
    start();
    auto second = TestCameraExtension::create();
    auto refused = CMIOExtensionProvider::startService(second->provider(), folder.socket());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description,
              "another camera service is running (" + folder.socket().string() + ")");
    // The first still answers.
    EXPECT_EQ(currentModel().devices.size(), 1u);

    CMIOExtensionProvider::stopService(extension->provider());
    // Cleared so that TearDown does not stop this provider a second time.
    extension.reset();
    EXPECT_FALSE(std::filesystem::exists(folder.socket()));
    // The provider that was refused above can be started once the socket is free: a failed start
    // does not use it up.
    EXPECT_TRUE(CMIOExtensionProvider::startService(second->provider(), folder.socket()));
    // TearDown knows only the fixture's extension, so this one has to be stopped here.
    CMIOExtensionProvider::stopService(second->provider());
}

// Whatever stands where the socket belongs while the service holds its lock is not a camera
// service's: in this user's private folder it is removed with a line naming it and the
// service listens in its place (a link's target stays untouched); in a folder others may
// write it is refused with what is there, never a crash loop.
TEST_F(CameraServiceTest, WhatStandsAtTheSocketsPathIsReplacedWithALineOrRefused) {
    ::chmod(folder.path().c_str(), 0700);
    // A file outside the socket's path that the planted link points to. Its contents are compared
    // after each case, which shows whether removing the link reached through to its target.
    const auto victim = qv::test::makeVictim(folder.path());
    struct Case {
        std::string name;
        std::function<std::shared_ptr<void>(const std::filesystem::path&)> plant; // held while the service starts
        std::string removed;
    };
    // Binding creates the socket's file, and closing the descriptor does not remove it. With
    // keepListening false the file is therefore left with nobody behind it; with true the returned
    // pointer keeps the descriptor open, so that a connection attempt is taken up.
    auto listener = [](const std::filesystem::path& at, bool keepListening) {
        auto fd = std::make_shared<io::UniqueFd>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path needs to be shorter than sun_path; the zeroes from the initialiser above then
        // end the string.
        std::memcpy(address.sun_path, at.c_str(), at.string().size());
        EXPECT_EQ(::bind(fd->get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd->get(), 4), 0);
        if (!keepListening) fd->reset();
        // The converted pointer shares ownership, so the descriptor closes when the last holder
        // lets go, although its type is no longer known.
        return std::static_pointer_cast<void>(fd);
    };
    // Each text in the last column is the exact description the service logs. The squatter listens
    // from this process, so its line names the test's own pid and uid.
    const std::vector<Case> cases{
        {"a regular file", [](const auto& at) { std::ofstream(at) << "left over"; return nullptr; }, "a regular file"},
        {"a link to a victim", [&](const auto& at) { std::filesystem::create_symlink(victim, at); return nullptr; },
         "a symbolic link"},
        {"a FIFO", [](const auto& at) { ::mkfifo(at.c_str(), 0600); return nullptr; }, "a FIFO"},
        {"a directory",
         [](const auto& at) {
             std::filesystem::create_directory(at);
             // A file inside makes the directory one that a plain rmdir would refuse.
             std::ofstream(at / "inside") << "x";
             return nullptr;
         },
         "a directory"},
        {"a stale socket", [&](const auto& at) { return listener(at, false); }, "a stale socket nobody answered on"},
        {"a squatter", [&](const auto& at) { return listener(at, true); },
         "the socket of another program listening there (pid " + std::to_string(::getpid()) + ", uid " +
             std::to_string(::getuid()) + "), which is not a camera service (it does not hold the service lock)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sink for each case, created before the service starts, so that the count of one
        // below concerns this case alone.
        qv::log::MemorySink logs;
        // Has to outlive start(): the squatter must still be listening when the service looks at
        // the path.
        auto held = c.plant(folder.socket());
        start();
        EXPECT_TRUE(std::filesystem::is_socket(folder.socket()));
        EXPECT_EQ(logs.count("camera service: removed " + c.removed + " that stood at " + folder.socket().string() +
                             " in place of its socket"),
                  1)
            << ::testing::PrintToString(logs.lines());
        EXPECT_EQ(currentModel().devices.size(), 1u);
        EXPECT_EQ(qv::test::contentsOf(victim), "the user's own file\n");
        // Stopping removes the service's socket file, which leaves the path free for the next case
        // to plant something there.
        CMIOExtensionProvider::stopService(extension->provider());
        extension.reset();
    }
    // Where others may write, nothing is removed.
    ::chmod(folder.path().c_str(), 0777);
    // The same kind of obstacle that was removed above; only the folder's mode, now 0777, differs.
    std::filesystem::create_directory(folder.socket());
    auto other = TestCameraExtension::create();
    auto refused = CMIOExtensionProvider::startService(other->provider(), folder.socket());
    ::chmod(folder.path().c_str(), 0700);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description,
              "cannot listen on " + folder.socket().string() +
                  ": " + folder.socket().string() + ": a directory is there, in a folder that is not this user's alone");
    // The refusal must leave the directory where it was.
    EXPECT_TRUE(std::filesystem::is_directory(folder.socket()));
}

TEST_F(CameraServiceTest, DefaultSocketLivesInAPrivateRuntimeFolder) {
    ::chmod(folder.path().c_str(), 0700);
    qv::test::EnvScope runtime("XDG_RUNTIME_DIR", folder.path().string());
    // Optional, so that the first override can be ended and another put in its place while the
    // test goes on.
    std::optional<qv::test::EnvScope> socket;
    // Unset, so that a value from the environment the tests run in cannot take precedence over the
    // runtime folder.
    socket.emplace("QUORVI_CAMERA_SOCKET", std::nullopt);

    auto ext = TestCameraExtension::create();
    ASSERT_TRUE(CMIOExtensionProvider::startService(ext->provider()));
    const auto expected = folder.path() / "quorvi" / "camera.sock";
    struct stat st {};
    ASSERT_EQ(::stat((folder.path() / "quorvi").c_str(), &st), 0);
    // The mask drops the file type and leaves the permission bits: 0700 gives access to the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::is_socket(expected));
    CMIOExtensionProvider::stopService(ext->provider());

    const auto other = folder.path() / "elsewhere.sock";
    socket.reset();
    socket.emplace("QUORVI_CAMERA_SOCKET", other.string());
    // The same provider starts again after being stopped and now listens elsewhere, so the
    // environment is read at each start and not once per process.
    ASSERT_TRUE(CMIOExtensionProvider::startService(ext->provider()));
    EXPECT_TRUE(std::filesystem::is_socket(other));
    CMIOExtensionProvider::stopService(ext->provider());
}

TEST_F(CameraServiceTest, TheKernelNamesTheClientAndTheResolverItsSignature) {
    std::vector<ClientProcess> seen;
    // The resolver runs while the service is serving clients, possibly on another thread, so seen
    // is guarded both there and in the checks at the end.
    std::mutex seenLock;
    start(std::nullopt, [&](const ClientProcess& p) -> std::optional<std::string> {
        std::lock_guard lock(seenLock);
        // The third field is replaced by -1 instead of being copied; the checks below use only
        // pid, uid and executable.
        seen.push_back({p.pid, p.uid, -1, p.executable});
        return p.executable == qv::test::builtProgram("camera_test_peer") ? std::optional<std::string>("com.example.peer")
                                                                       : std::nullopt;
    });
    // The reader asks for no particular number of frames and gives up after 100 ms; nothing is
    // sent here, since only its connection matters.
    auto reader = peer("reader", {"--frames", "0", "--timeout-ms", "100"});
    ASSERT_TRUE(reader->waitForContaining("received", 10s)) << reader->transcript();
    const std::string pid = std::to_string(reader->pid());
    // Both lines are awaited instead of counted, because the service may log them after the reader
    // has printed its own.
    EXPECT_TRUE(extension->log()->waitForLine("client connected pid " + pid + " id com.example.peer", 5s));
    EXPECT_TRUE(extension->log()->waitForLine("client disconnected pid " + pid, 5s));
    std::lock_guard lock(seenLock);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().pid, reader->pid());
    EXPECT_EQ(seen.front().uid, ::geteuid());
    EXPECT_EQ(seen.front().executable, qv::test::builtProgram("camera_test_peer"));
}

TEST_F(CameraServiceTest, ASignedProducerInAnotherProcessFeedsTheSink) {
    const std::string peerPath = qv::test::builtProgram("camera_test_peer");
    // Decides by executable, so the child has the identifier while the test process, which runs
    // another program, would not.
    start(kAppIdentifier, [&](const ClientProcess& p) -> std::optional<std::string> {
        return p.executable == peerPath ? std::optional<std::string>(kAppIdentifier) : std::nullopt;
    });
    auto feeder = peer("feeder", {"--frames", "20"});
    ASSERT_TRUE(feeder->waitForLine("all released", 15s)) << feeder->transcript();
    EXPECT_EQ(feeder->count("start status 0"), 1);
    // The same limit of 8 that the overrun test further down exceeds.
    EXPECT_EQ(feeder->count("capacity 8"), 1);
    // Every picture arrived, in order, with its pixels.
    for (int i = 1; i <= 20; ++i)
        EXPECT_EQ(extension->log()->count("consumed Test Camera " + std::to_string(i) + " 1280x720 " +
                                          std::to_string(i)),
                  1)
            << i;
    // Awaited, since the service may notice the end of the stream only after the feeder has its
    // last picture back.
    EXPECT_TRUE(extension->log()->waitForLine("sink stopped Test Camera", 5s));
    EXPECT_EQ(feeder->waitForExit(5s), 0);
}

TEST_F(CameraServiceTest, AnUnsignedProducerIsRefusedTheSink) {
    // No resolver is installed, so the client has no identifier that could match the one the
    // device asks for.
    start(kAppIdentifier);
    auto feeder = peer("feeder", {"--frames", "3"});
    const std::string nope = std::to_string(kCMIOHardwareIllegalOperationError);
    ASSERT_TRUE(feeder->waitForLine("start status " + nope, 10s)) << feeder->transcript();
    EXPECT_EQ(extension->log()->count("sink refused Test Camera pid " + std::to_string(feeder->pid())), 1);
    // A refused start must not reach the device: the extension logs the refusal once and never a
    // start.
    EXPECT_EQ(extension->log()->count("sink started Test Camera"), 0);
}

TEST_F(CameraServiceTest, ASlowReaderLosesFramesAndNobodyElseDoes) {
    start();
    auto fast = peer("reader", {"--timeout-ms", "4000", "--frames", "100"});
    // At 100 ms a picture this reader can take about ten in the second during which 100 are sent.
    auto slow = peer("reader", {"--timeout-ms", "4000", "--delay-ms", "100"});
    ASSERT_TRUE(fast->waitForLine("started", 10s)) << fast->transcript();
    ASSERT_TRUE(slow->waitForLine("started", 10s)) << slow->transcript();
    // A third reader that never reads its socket at all.
    auto stuck = RawCameraClient::connect(folder.socket());
    auto model = stuck->greet();
    ASSERT_TRUE(model);
    const auto& d = model->devices.at(0);
    // Starts the source stream, reads the one reply and then leaves the socket alone, so whatever
    // the service sends afterwards stays unread.
    stuck->send(Request{1, Operation::startStream, d.id, {}, d.streams.at(0).id, {}});
    ASSERT_TRUE(stuck->receiveA<Reply>());

    auto pool = test::makePool(640, 480);
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        auto sample = test::makeSample(*pool, uint8_t(i));
        device->sourceStream()->stream()->sendSampleBuffer(sample, CMIOExtensionStreamDiscontinuityFlagNone,
                                                           media::HostClock::nowNanos());
        // Each wait is measured from begin, not from the previous frame, so delays do not add up:
        // frame 0 is followed by a wait until 10 ms, frame 99 by one until 1000 ms.
        std::this_thread::sleep_until(begin + (i + 1) * 10ms);
    }
    ASSERT_TRUE(fast->waitForContaining("received", 10s));
    ASSERT_TRUE(slow->waitForContaining("received", 10s));
    // "received " is 9 characters long, so the number starts at index 9. Without such a line the
    // result is -1, which the lower bounds below reject.
    auto count = [](qv::test::ChildProgram& p) {
        for (const auto& l : p.lines())
            if (l.rfind("received ", 0) == 0) return std::stoi(l.substr(9));
        return -1;
    };
    // The bounds leave room for a busy machine: the fast reader may miss five, and the slow one
    // must lose well over half yet still receive some.
    EXPECT_GE(count(*fast), 95) << fast->transcript();
    EXPECT_LT(count(*slow), 40) << slow->transcript();
    EXPECT_GE(count(*slow), 5) << slow->transcript();
    // Memory that readers hold past their lease goes back to the pool: the stuck reader's
    // three pictures are reclaimed.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (pool->buffersInUse() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pool->buffersInUse(), 0);
}

// ---- bad input

struct BadInput {
    const char* name;
    std::function<void(RawCameraClient&, const Model&)> act;
    // The end of the expected log line, after the dash; it is compared exactly, so changing the
    // service's wording means changing it here.
    std::string reason;
};

// Returns a list because that is how the client's send functions take descriptors; it is empty if
// the size could not be set.
std::vector<int> memfd(size_t size, bool sealed) {
    // Without MFD_ALLOW_SEALING a memory file starts out sealed against further seals, and adding
    // them below would fail.
    int fd = ::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    // The size has to be set before the seals go on, as F_SEAL_GROW forbids it afterwards.
    if (::ftruncate(fd, off_t(size)) != 0) return {};
    if (sealed) ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
    return {fd};
}

// Plane 0 takes 64 * 48 = 3072 bytes and plane 1 another 64 * 24 = 1536, so the picture needs
// 4608. A memory of 8192 holds it and one of 4096 does not, whatever size the frame states.
Frame frameOf(size_t memory) {
    Frame f;
    f.width = 64;
    f.height = 48;
    f.pixelFormat = media::kPixelFormat420v;
    f.memorySize = memory;
    f.planes = {{0, 64, 64, 48}, {3072, 64, 32, 24}};
    return f;
}

SinkBuffer sinkBufferFor(const Model& m, size_t memory) { return {m.devices.at(0).streams.at(1).id, 1, frameOf(memory)}; }

// Builds the 8 header bytes alone, so a case can claim a length, type or descriptor count that
// does not match what it sends. The descriptor count is byte 6.
std::vector<uint8_t> headerClaiming(uint32_t length, uint16_t type, uint8_t fds) {
    std::vector<uint8_t> header;
    io::ByteOrder::appendLittleEndian(header, length);
    io::ByteOrder::appendLittleEndian(header, type);
    header.insert(header.end(), {fds, 0});
    return header;
}

const std::vector<BadInput>& badInputs() {
    // Each case is meant to fail at a different check, so everything else in it is kept valid. The
    // oversized and unknown messages consist of a header only, which shows that the service
    // refuses them without waiting for a payload.
    static const std::vector<BadInput> cases = {
        {"oversized message", [](RawCameraClient& c, const Model&) { c.sendBytes(headerClaiming(1 << 20, 4, 0)); },
         "message of 1048576 bytes exceeds the limit of 65536"},
        {"unknown type", [](RawCameraClient& c, const Model&) { c.sendBytes(headerClaiming(0, 99, 0)); },
         "unknown message type 99"},
        {"truncated request",
         [](RawCameraClient& c, const Model&) {
             // The message is complete as far as its stated length goes, but three bytes are too
             // few even for the 4-byte request id.
             auto bytes = headerClaiming(3, 4, 0);
             bytes.insert(bytes.end(), {1, 2, 3});
             c.sendBytes(bytes);
         },
         "malformed request message"},
        {"descriptor with a request",
         [](RawCameraClient& c, const Model&) {
             // The header counts no descriptors while one travels with the bytes.
             auto wire = CameraMessageCodec::encode(Request{1, Operation::get, 1, {}, 0, {}}).frame();
             c.sendBytes(wire, memfd(4096, true));
         },
         "unexpected descriptor"},
        {"frame without its descriptor",
         [](RawCameraClient& c, const Model& m) {
             auto bytes = CameraMessageCodec::encode(sinkBufferFor(m, 8192)).frame();
             // Encoding without descriptors writes a count of 0. Setting it to 1 announces a
             // descriptor that is then not sent.
             bytes[6] = 1;
             c.sendBytes(bytes);
         },
         "missing descriptor"},
        {"unsealed memory", [](RawCameraClient& c, const Model& m) { c.send(sinkBufferFor(m, 8192), memfd(8192, false)); },
         "shared memory refused: shared memory is not sealed against shrinking and growing"},
        {"short memory", [](RawCameraClient& c, const Model& m) { c.send(sinkBufferFor(m, 8192), memfd(4096, true)); },
         "shared memory refused: shared memory is 4096 bytes, expected 8192"},
        {"not a memory file",
         [](RawCameraClient& c, const Model& m) {
             c.send(sinkBufferFor(m, 8192), {::open("/dev/null", O_RDWR | O_CLOEXEC)});
         },
         "shared memory refused: not a sealable memory file (F_GET_SEALS): Invalid argument"},
        {"planes outside the memory",
         [](RawCameraClient& c, const Model& m) {
             // Stated size, file size and seals all agree here, so only the layout is wrong: plane
             // 1 ends at byte 4608 of 4096.
             auto b = sinkBufferFor(m, 4096);
             c.send(b, memfd(4096, true));
         },
         "frame layout refused (status -6661)"},
        {"message meant for clients", [](RawCameraClient& c, const Model&) { c.send(Reply{1, 0, {}}); },
         "unexpected reply message"},
        {"vanishing mid-message",
         [](RawCameraClient& c, const Model& m) {
             auto bytes = CameraMessageCodec::encode(sinkBufferFor(m, 8192)).frame();
             bytes[6] = 1;
             // Keeps the header and 12 bytes of payload. Count and descriptor are valid, so the
             // only thing amiss is that the rest never comes.
             bytes.resize(20);
             c.sendBytes(bytes, memfd(8192, true));
             c.close();
         },
         "connection closed mid-message"},
    };
    return cases;
}

TEST_F(CameraServiceTest, BadInputClosesOnlyThatConnectionAndStopsItsSink) {
    log::MemorySink logs;
    start();
    // Stays connected through every case to show that the failures of other connections do not
    // touch it.
    auto good = CMIOHardware::create(folder.socket());
    ASSERT_EQ(good->objectList(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices).size(), 1u);
    // Fetched once: the device and stream ids stay the same for all cases, because no device is
    // added or removed.
    const Model model = currentModel();
    const std::string self = std::to_string(::getpid());
    // The extension's log grows from case to case, so each wait asks for one more occurrence of
    // the line; otherwise a line from an earlier case would satisfy it.
    int sinkStops = 0;
    for (const auto& c : badInputs()) {
        auto client = sinkDriver(model);
        ASSERT_TRUE(extension->log()->waitForLine("sink started Test Camera", 5s, sinkStops + 1)) << c.name;
        c.act(client, model);
        const std::string line = "camera service: closing connection of pid " + self + " — " + c.reason;
        EXPECT_TRUE(logs.waitForLine(line, 5s)) << c.name;
        // The case that vanishes has closed its own end, so there is nothing left to wait on.
        if (client.fd() >= 0) {
            EXPECT_TRUE(client.waitForClose()) << c.name;
        }
        ++sinkStops;
        // The client never asked for a stop; closing its connection has to stop the sink, or the
        // next case could not start it.
        EXPECT_TRUE(extension->log()->waitForLine("sink stopped Test Camera", 5s, sinkStops)) << c.name;
        // The service and its other clients carry on.
        EXPECT_EQ(good->text(good->objectList(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices).at(0),
                             kCMIOObjectPropertyName),
                  "Test Camera")
            << c.name;
    }
}

// Memory sent for a sink the client does not drive is neither mapped nor kept: it is handed
// back at once (here: a descriptor the service could not even map), and the client stays.
TEST_F(CameraServiceTest, BuffersForASinkTheClientDoesNotDriveAreNeverMapped) {
    log::MemorySink logs;
    start();
    const Model model = currentModel();
    auto client = RawCameraClient::connect(folder.socket());
    ASSERT_TRUE(client && client->greet());
    const auto buffer = sinkBufferFor(model, 8192);
    // The same /dev/null descriptor closes the connection in the table above, where the client
    // drives the sink. This client has greeted but started nothing.
    ASSERT_TRUE(client->send(buffer, {::open("/dev/null", O_RDWR | O_CLOEXEC)}));
    // Both answers are expected, consumption first and then release, so that a sender can settle
    // its accounts for the buffer as usual.
    auto consumed = client->receiveA<BufferConsumed>();
    ASSERT_TRUE(consumed);
    EXPECT_EQ(consumed->bufferId, buffer.bufferId);
    auto released = client->receiveA<BufferReleased>();
    ASSERT_TRUE(released);
    EXPECT_EQ(released->bufferId, buffer.bufferId);
    EXPECT_EQ(logs.countContaining("closing connection"), 0) << ::testing::PrintToString(logs.lines());
    const auto& d = model.devices.at(0);
    // An ordinary request on the same connection shows that it is still being served.
    client->send(Request{9, Operation::get, d.id, {kCMIOObjectPropertyName, kCMIOObjectPropertyScopeGlobal, 0}, 0, {}});
    auto reply = client->receiveA<Reply>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->requestId, 9u);
}

// One process cannot take every connection, and refusals cost a line a second at most.
TEST_F(CameraServiceTest, OneProcessGetsAShareOfTheConnectionsAndRefusalsDoNotFloodTheLog) {
    log::MemorySink logs;
    start();
    std::vector<RawCameraClient> held;
    // Connecting succeeds even for those over the limit; the refusal shows only when they try to
    // greet, so this loop checks just the connection itself.
    for (size_t i = 0; i < CameraService::kMaxConnectionsPerProcess + 20; ++i) {
        auto client = RawCameraClient::connect(folder.socket());
        ASSERT_TRUE(client);
        // Kept open until the end, since a closed connection would free its place for the next
        // one.
        held.push_back(std::move(*client));
    }
    size_t greeted = 0;
    for (auto& client : held)
        if (client.greet()) ++greeted;
    EXPECT_EQ(greeted, CameraService::kMaxConnectionsPerProcess);
    // Twenty refusals may fall on both sides of a second's boundary, which makes two lines
    // acceptable.
    EXPECT_LE(logs.countContaining("camera service: refusing connection — pid "), 2)
        << ::testing::PrintToString(logs.lines());
    EXPECT_GE(logs.countContaining("camera service: refusing connection — pid "), 1);
}

// Other processes of the user holding every connection, greeted and idle, do not lock the
// application out: its sink client takes the place of the oldest idle one.
TEST_F(CameraServiceTest, IdleConnectionsLeaveRoomForTheSinkClient) {
    log::MemorySink logs;
    const pid_t self = ::getpid();
    // Recognises the test process by pid, so the peer programs in the crowd have no identifier and
    // count as ordinary clients.
    start(kAppIdentifier, [self](const ClientProcess& p) -> std::optional<std::string> {
        if (p.pid == self) return std::string(kAppIdentifier);
        return std::nullopt;
    });
    // Taken before the crowd arrives, because a plain reader would find no room afterwards.
    const Model model = currentModel();
    ASSERT_EQ(model.devices.size(), 1u);
    std::vector<std::unique_ptr<qv::test::ChildProgram>> crowd;
    for (int i = 0; i < 5; ++i) {
        // Each program asks for the full share of one process. As no process may hold more, it
        // takes several to reach the service's limit.
        crowd.push_back(std::make_unique<qv::test::ChildProgram>(
            qv::test::builtProgram("camera_test_peer"),
            std::vector<std::string>{"idle", "--socket", folder.socket().string(), "--connections",
                                     std::to_string(CameraService::kMaxConnectionsPerProcess)}));
        // One after the other, so that the first ones are the oldest.
        ASSERT_TRUE(crowd.back()->waitForContaining("held ", 20s)) << crowd.back()->transcript();
    }
    // Adds up what the programs report by looking for each possible line "held n". A program that
    // got fewer places than it asked for counts with its smaller number.
    size_t held = 0;
    for (auto& peer : crowd)
        for (size_t n = 0; n <= CameraService::kMaxConnectionsPerProcess; ++n)
            if (peer->count("held " + std::to_string(n)) == 1) held += n;
    EXPECT_EQ(held, CameraService::kMaxConnections);

    const auto arrived = std::chrono::steady_clock::now();
    // Greets and starts the sink although every place is taken, so it returns a working client
    // only if another connection made way.
    RawCameraClient sink = sinkDriver(model);
    EXPECT_LT(std::chrono::steady_clock::now() - arrived, 2s);
    EXPECT_TRUE(logs.waitForContaining("— an idle connection, closed to make room for the sink client pid " +
                                           std::to_string(self),
                                       2s))
        << ::testing::PrintToString(logs.lines());
    // The first program started holds the oldest connections, so exactly one of its own must have
    // been closed.
    EXPECT_EQ(logs.countContaining("camera service: closing connection of pid " + std::to_string(crowd[0]->pid()) +
                                   " — an idle connection"),
              1);
    for (auto& peer : crowd) {
        peer->send("quit\n");
        EXPECT_EQ(peer->waitForExit(10s), 0) << peer->transcript();
    }
}

// A client that sends part of a message and then nothing is closed; an idle greeted one is not.
TEST_F(CameraServiceTest, AConnectionHoldingHalfAMessageIsClosed) {
    log::MemorySink logs;
    // Shortens the service's deadlines to a tenth. The log line keeps the nominal 5 seconds, while
    // the wait below allows 5 real ones.
    qv::test::TimeScaleScope shortened(0.1);
    start();
    auto idle = RawCameraClient::connect(folder.socket());
    ASSERT_TRUE(idle && idle->greet());
    auto half = RawCameraClient::connect(folder.socket());
    ASSERT_TRUE(half && half->greet());
    const auto request = CameraMessageCodec::encode(Request{1, Operation::get, 1, {}, 0, {}}).frame();
    // Five bytes do not even complete the 8-byte header, so the service cannot know yet what is
    // coming; the same number appears in its log line.
    ASSERT_TRUE(half->sendBytes(std::vector<uint8_t>(request.begin(), request.begin() + 5)));
    EXPECT_TRUE(logs.waitForLine("camera service: closing connection of pid " + std::to_string(::getpid()) +
                                     " — an incomplete message (5 bytes) held for 5 seconds",
                                 5s))
        << ::testing::PrintToString(logs.lines());
    EXPECT_TRUE(half->waitForClose());
    // Idle as long, the other one still answers.
    ASSERT_TRUE(idle->send(Request{2, Operation::has, 1, {}, 0, {}}));
    auto reply = idle->receiveA<Reply>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->requestId, 2u);
}

TEST_F(CameraServiceTest, AClientMustSayHelloFirst) {
    log::MemorySink logs;
    start();
    auto client = RawCameraClient::connect(folder.socket());
    // The request itself is well formed; it is refused only because no greeting came before it.
    client->send(Request{1, Operation::get, 1, {}, 0, {}});
    EXPECT_TRUE(logs.waitForLine(
        "camera service: closing connection of pid " + std::to_string(::getpid()) + " — expected hello, got request",
        5s));
    EXPECT_TRUE(client->waitForClose());
}

TEST_F(CameraServiceTest, AClientThatNeverSpeaksIsClosed) {
    log::MemorySink logs;
    // At a hundredth the 5-second deadline passes after about 50 ms.
    qv::test::TimeScaleScope shortened(0.01);
    start();
    auto silent = RawCameraClient::connect(folder.socket());
    EXPECT_TRUE(logs.waitForLine("camera service: closing connection of pid " + std::to_string(::getpid()) +
                                     " — no hello within 5 seconds",
                                 5s));
    EXPECT_TRUE(silent->waitForClose());
}

TEST_F(CameraServiceTest, AProducerThatOverrunsTheSinkQueueIsClosed) {
    log::MemorySink logs;
    start();
    // A device that never consumes.
    auto blocked = extension->addDevice({"Blocked", "BLOCKED-0001", std::nullopt, std::chrono::hours(1)});
    Model model = currentModel();
    // sinkDriver always takes the first device of the model it is given, so the blocked one is
    // handed over in a model of its own.
    Model only;
    for (const auto& d : model.devices)
        if (d.uid == "BLOCKED-0001") only.devices.push_back(d);
    auto client = sinkDriver(only);
    auto pool = test::makePool(64, 48);
    std::vector<media::SampleBuffer::Ptr> held;
    // Eight buffers fill the queue of a device that consumes nothing, and the ninth is one too
    // many.
    for (uint32_t i = 1; i <= 9; ++i) {
        // Holding the samples keeps the pool from handing the same memory out again for a later
        // buffer.
        held.push_back(test::makeSample(*pool, 1));
        const auto& image = held.back()->imageBuffer();
        Frame f = frameOf(image->surface()->size());
        // The pool decides the real layout, which may differ from the planes frameOf writes; a
        // wrong layout would close the connection for another reason.
        f.planes = image->planes();
        client.send(SinkBuffer{only.devices[0].streams[1].id, i, f}, {image->surface()->fd()});
    }
    EXPECT_TRUE(logs.waitForLine("camera service: closing connection of pid " + std::to_string(::getpid()) +
                                     " — sink queue overrun (more than 8 buffers waiting)",
                                 5s));
    EXPECT_TRUE(extension->log()->waitForLine("sink stopped Blocked", 5s));
}

TEST_F(CameraServiceTest, RemovingADeviceStopsTheStreamsDrivenOnIt) {
    start();
    const Model model = currentModel();
    auto client = sinkDriver(model);
    ASSERT_TRUE(extension->log()->waitForLine("sink started Test Camera", 5s));
    extension->removeDevice("Test Camera");
    auto stopped = client.receiveA<StreamStopped>();
    ASSERT_TRUE(stopped);
    // The id comes from a model fetched over another connection, so ids are shared by all clients.
    EXPECT_EQ(stopped->streamId, model.devices[0].streams[1].id);
    EXPECT_TRUE(extension->log()->waitForLine("sink stopped Test Camera", 5s));
    // The stop message comes first and the new model after it, so a client hears about its stream
    // before the device disappears from the list.
    auto changed = client.receiveA<Model>();
    ASSERT_TRUE(changed);
    EXPECT_TRUE(changed->devices.empty());
}

} // namespace
} // namespace qv::camera
