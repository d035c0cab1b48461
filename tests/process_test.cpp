/*
 * Tests the process liveness check and environment capture. set_variable changes this process's
 * own environment, so capture_environment can be run once with a valid value and once with an
 * invalid one.
 */
#include "process.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <optional>
#include <string>

#include "context.hpp"
#include "support.hpp"

namespace kelvaro {
namespace {

TEST(ProcessRunning, TellsThisProcessFromOneThatEnded) {
  EXPECT_TRUE(process_running(process_id()));
  EXPECT_FALSE(process_running(ended_process_id()));
}

// Sets (or, with nullopt, removes) a variable of this process's environment; on Windows the
// value is UTF-16, so that text which is not valid Unicode can be given.
#ifdef _WIN32
void set_variable(const char* name, std::optional<std::u16string> value) {
  // Each byte is widened on its own, which is correct only for an ASCII name.
  std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  // wchar_t is 16 bits on Windows, so each UTF-16 unit is copied unchanged, including an unpaired
  // surrogate.
  std::wstring wide_value = value ? std::wstring(value->begin(), value->end()) : L"";
  ASSERT_TRUE(::SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr));
}
#else
void set_variable(const char* name, std::optional<std::string> value) {
  if (value) {
    ASSERT_EQ(::setenv(name, value->c_str(), 1), 0);
  } else {
    ASSERT_EQ(::unsetenv(name), 0);
  }
}
#endif

TEST(CaptureEnvironment, RefusesAValueThatIsNotUnicode) {
#ifdef _WIN32
  const std::u16string good_value = u"ok \u2014";
  const std::u16string bad_value = u"bad " + std::u16string(1, char16_t{0xD800});
#else
  const std::string good_value = "ok \xE2\x80\x94";
  // The byte 0xFF never occurs in UTF-8; on Windows, 0xD800 is a lone high surrogate.
  const std::string bad_value = "bad \xFF";
#endif
  set_variable("KELVARO_TEST_VALUE", good_value);
  auto good = capture_environment();
  set_variable("KELVARO_TEST_VALUE", bad_value);
  auto bad = capture_environment();
  // The variable is removed before the assertions below, because a failing ASSERT ends the test
  // and would leave it set.
  set_variable("KELVARO_TEST_VALUE", std::nullopt);

  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(env_get(*good, "KELVARO_TEST_VALUE"), "ok \xE2\x80\x94");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "the value of environment variable KELVARO_TEST_VALUE is not valid UTF-8");
}

}  // namespace
}  // namespace kelvaro
