// Shared by the engine's tests: a fresh temporary folder per test (also used
// as $TMPDIR, so that a temporary directory left behind fails the test), the
// recording stand-in for the media library, and a way to run a case in a
// fresh process where the process-wide library state matters.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.h"
#include "converter/converter.h"
#include "converter/testing/recordings.h"

extern "C" char** environ;

namespace converter::testing {

inline std::string FakeRecordLibrary() { return KM_FAKE_RECORD; }

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(root_ + "/tmp");
    std::filesystem::create_directory(root_ + "/record");
    setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
    setenv("KMFAKE_DIR", (root_ + "/record").c_str(), 1);
    setenv("KMFFMPEG_PATH", KM_FAKE_RECORD, 1);
    unsetenv("KMFAKE_RESULT");
    unsetenv("KMFAKE_ERROR");
  }

  void TearDown() override {
    EXPECT_TRUE(std::filesystem::is_empty(root_ + "/tmp")) << "a temporary file was left behind";
  }

  std::string Path(const std::string& name) const { return root_ + "/" + name; }

  std::string Write(const std::string& name, const Bytes& data) {
    std::string path = Path(name);
    base::Error err = WriteFile(path, data);
    EXPECT_FALSE(err) << err.Message();
    return path;
  }

  // What the recording stand-in was last called with: its arguments by name
  // and the contents of its video and audio inputs. Consumed by the call.
  struct Call {
    std::map<std::string, std::string> args;
    Bytes video;
    Bytes audio;
    Bytes times;  // the job's video times, little-endian 64-bit, when it had any
  };
  std::optional<Call> TakeCall() {
    std::string dir = root_ + "/record";
    auto text = ReadFile(dir + "/args");
    if (!text.ok()) return std::nullopt;
    Call call;
    std::string s(text->begin(), text->end());
    size_t at = 0;
    while (at < s.size()) {
      size_t nl = s.find('\n', at);
      std::string line = s.substr(at, nl - at);
      size_t eq = line.find('=');
      if (eq != std::string::npos) call.args[line.substr(0, eq)] = line.substr(eq + 1);
      at = nl == std::string::npos ? s.size() : nl + 1;
    }
    if (auto v = ReadFile(dir + "/video"); v.ok()) call.video = *v;
    if (auto a = ReadFile(dir + "/audio"); a.ok()) call.audio = *a;
    if (auto t = ReadFile(dir + "/times"); t.ok()) call.times = *t;
    std::error_code ignored;
    for (const char* f : {"/args", "/video", "/audio", "/times"}) {
      std::filesystem::remove(dir + f, ignored);
    }
    return call;
  }

  // Checks what a reader's single-rate call of the recording stand-in was
  // given for a recording of media at 25 frames a second with 8000 Hz mono
  // audio, converted with options: the streams, the codecs and the rest.
  static void ExpectSingleRateCall(const Call& call, const Media& media, const char* videoCodec,
                                   const char* audioCodec, const Options& options) {
    EXPECT_EQ(call.video, VideoStream(media));
    EXPECT_EQ(call.audio, media.audio);
    EXPECT_EQ(call.args.at("videoCodec"), videoCodec);
    EXPECT_EQ(call.args.at("fps"), "25");
    EXPECT_EQ(call.args.at("audioCodec"), audioCodec);
    EXPECT_EQ(call.args.at("sampleRate"), "8000");
    EXPECT_EQ(call.args.at("channels"), "1");
    EXPECT_EQ(call.args.at("enhance"), options.Enhance ? "1" : "0");
    EXPECT_EQ(call.args.at("aspect"), options.Aspect.empty() ? "(null)" : options.Aspect);
  }

  // Runs body in a new run of this test binary, where the media library is
  // not loaded yet whatever ran before (the loaded state is process-wide and
  // a fork would inherit it). The new run repeats this test up to here and
  // then runs only the body labelled `label`; its failures fail this test.
  static void InFreshProcess(const std::string& label, const std::function<void()>& body) {
    if (const char* only = std::getenv("KMTEST_FRESH_CASE")) {
      if (label == only) body();
      return;
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<std::string> env = {"KMTEST_FRESH_CASE=" + label};
    for (char** e = environ; *e != nullptr; e++) {
      if (std::string(*e).rfind("KMTEST_FRESH_CASE=", 0) != 0) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {self.data(), filter.data(), nullptr};
    std::fflush(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_TRUE(base::testing::WaitForChild(pid, "the fresh run of \"" + label + "\"", &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the fresh run of \"" << label << "\" failed";
  }

  base::testing::TempDir folder_{"kmconverter-test-", "/tmp"};
  std::string root_ = folder_.path();
};

}  // namespace converter::testing
