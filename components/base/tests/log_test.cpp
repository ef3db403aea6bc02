/*
 * Tests logging from the inside out: environment values become a configuration, an event becomes
 * one line of text, and the installed facility writes lines to stdout. The configuration and
 * format tests pass fixed inputs and compare the results in the test process. A second install in
 * the same process is fatal, so tests of real output go through stdout_of_child, which forks, sets
 * the variables, installs, runs log_every_level and returns what arrived on stdout. The death test
 * installs in gtest's own child process, so no installation is left behind in the test process.
 */
#include "quon_base/log.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using quon_base::log::Config;
using quon_base::log::configure;
using quon_base::log::Directive;
using quon_base::log::Field;
using quon_base::log::Level;
using quon_base::log::Output;
using quon_base::log::parse_filter;

// The two targets have different first segments, so a directive for quon_desktop_lib can match one
// and leave the other alone.
constexpr std::string_view kRecording = "quon_desktop_lib::recording";
constexpr std::string_view kCapture = "quon_audio_actual::capture::stream";

TEST(LogConfigTest, ColourFollowsNoColorOnATerminalAndIsOffElsewhere) {
  struct Case {
    // nullopt stands for an unset variable and "" for one set to nothing. For colour both give the
    // same result, while the filter tests below treat them differently.
    std::optional<std::string_view> no_color;
    Output output;
    bool colour;
  };
  const Case cases[] = {
      {std::nullopt, Output::Terminal, true},
      {"", Output::Terminal, true},
      {"1", Output::Terminal, false},
      {"false", Output::Terminal, false},
      {"\xff\xfe", Output::Terminal, true},  // not valid UTF-8: treated like absent
      {std::nullopt, Output::Other, false},
      {"", Output::Other, false},
      {"1", Output::Other, false},
      {"\xff\xfe", Output::Other, false},
  };
  // The filter is left absent, so colour depends on no_color and output alone. Any non-empty valid
  // text turns colour off, even "false", because the value is not read as a boolean.
  for (const Case& c : cases) {
    EXPECT_EQ(configure(c.no_color, std::nullopt, c.output).colour, c.colour)
        << (c.no_color ? *c.no_color : "(absent)") << (c.output == Output::Terminal ? " terminal" : " other");
  }
}

// One question to a parsed filter: does an event of this level and target get through? The text is
// the variable's raw value, with nullopt for unset.
struct FilterCase {
  std::optional<std::string_view> text;
  Level level;
  std::string_view target;
  bool passes;
};

TEST(LogConfigTest, FilterFromVariable) {
  // In the rows with three directives, kRecording matches both quon_desktop_lib=trace and
  // quon_desktop_lib::recording=error. The longer target wins, so Warn is dropped there although
  // the general "warn" would pass it. Targets match by whole "::" segments, which is why
  // quon_desktop_lib_other is not covered by quon_desktop_lib.
  const FilterCase cases[] = {
      // absent: info and above of every target
      {std::nullopt, Level::Info, kRecording, true},
      {std::nullopt, Level::Error, kCapture, true},
      {std::nullopt, Level::Debug, kRecording, false},
      {std::nullopt, Level::Trace, kCapture, false},
      // present and empty: nothing at all
      {"", Level::Error, kRecording, false},
      {" , ,", Level::Error, kRecording, false},
      // one bad item among good ones: the whole value is replaced by "info"
      {"debug,quon_desktop_lib=verbose", Level::Debug, kRecording, false},
      {"debug,quon_desktop_lib=verbose", Level::Info, kCapture, true},
      {"trace,[span]=debug", Level::Debug, kCapture, false},
      {"=debug", Level::Info, kCapture, true},
      // not valid UTF-8: "info"
      {"trace\xff", Level::Debug, kRecording, false},
      // a target only: that target (and the modules below it) and no other
      {"quon_desktop_lib=debug", Level::Debug, kRecording, true},
      {"quon_desktop_lib=debug", Level::Trace, kRecording, false},
      {"quon_desktop_lib=debug", Level::Debug, "quon_desktop_lib", true},
      {"quon_desktop_lib=debug", Level::Error, kCapture, false},
      {"quon_desktop_lib=debug", Level::Error, "quon_desktop_lib_other", false},
      // the most specific target decides
      {"warn,quon_desktop_lib=trace,quon_desktop_lib::recording=error", Level::Warn, kRecording, false},
      {"warn,quon_desktop_lib=trace,quon_desktop_lib::recording=error", Level::Trace,
       "quon_desktop_lib::tray", true},
      {"warn,quon_desktop_lib=trace,quon_desktop_lib::recording=error", Level::Info, kCapture, false},
      {"warn,quon_desktop_lib=trace,quon_desktop_lib::recording=error", Level::Warn, kCapture, true},
      // case and blanks
      {" DEBUG , quon_audio_actual = Trace ", Level::Trace, kCapture, true},
      {"info,quon_audio_actual=off", Level::Error, kCapture, false},
      {"off", Level::Error, kRecording, false},
  };
  for (const FilterCase& c : cases) {
    // Goes through configure and not parse_filter, because the fallback to "info" for a bad value
    // is part of what the rows expect.
    const Config config = configure(std::nullopt, c.text, Output::Terminal);
    EXPECT_EQ(config.filter.enabled(c.level, c.target), c.passes)
        << "filter " << (c.text ? std::string(*c.text) : "(absent)") << ", level "
        << static_cast<int>(c.level) << ", target " << c.target;
  }
}

TEST(LogConfigTest, ParsedDirectivesAreTheWholeFilter) {
  // A lone directive must not bring a default level with it: the list holds exactly this entry, so
  // other targets stay silent.
  const auto filter = parse_filter("quon_desktop_lib=debug");
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->directives, (std::vector<Directive>{{"quon_desktop_lib", Level::Debug}}));
  // parse_filter reports a bad value by returning nothing; replacing it with "info" is left to
  // configure. Here "loud" is no level, and a bare word is not accepted as a target either.
  EXPECT_FALSE(parse_filter("info,loud"));
  // Blanks around a name are trimmed, as the " DEBUG , quon_audio_actual = Trace " row shows, but
  // a blank inside a target makes the value invalid.
  EXPECT_FALSE(parse_filter("a b=info"));
}

TEST(LogFormatTest, PlainLine) {
  // 2024-03-05T07:08:09.012345Z
  const auto time = std::chrono::system_clock::time_point(std::chrono::microseconds(1'709'622'489'012'345));
  // Fields follow the message in array order, each as name=value with one space before it.
  const Field fields[] = {{"channel", "mic"}, {"dropped", "12"}};
  // The level is right-aligned to five characters, so WARN has two spaces before it and ERROR has
  // one. Anything that cuts lines by column depends on this width.
  EXPECT_EQ(quon_base::log::format_line(false, time, Level::Warn, kCapture, "capture_queue_full", fields),
            "2024-03-05T07:08:09.012345Z  WARN quon_audio_actual::capture::stream: capture_queue_full "
            "channel=mic dropped=12\n");
  EXPECT_EQ(
      quon_base::log::format_line(false, time, Level::Error, kRecording,
                                  "updates_off: no QUON_UPDATES_BASE in this build", {}),
      "2024-03-05T07:08:09.012345Z ERROR quon_desktop_lib::recording: updates_off: no QUON_UPDATES_BASE "
      "in this build\n");
}

// What a field carries (a process's name, a device's, a library's message) can hold any bytes: control
// characters are escaped in the line itself, so one event stays one line and nothing reaches the terminal
// as a control sequence. Quotes and backslashes stay, so texts quoted by the caller read as before.
TEST(LogFormatTest, ControlCharactersAreEscapedInEveryPartOfTheLine) {
  const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(0));
  // The value with the NUL is built with an explicit length of 3, since a plain literal would end
  // at the NUL. The bytes c2 9b are the UTF-8 form of the control character U+009B, and its
  // literal is split because the "2" after it would otherwise be read as part of the hex escape.
  // The last row shows that other non-ASCII text passes through unchanged.
  const struct {
    std::string value;
    std::string written;
  } cases[] = {
      {"x\ny", "x\\ny"},
      {"\x01\x1b[31m", "\\u{1}\\u{1b}[31m"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("n\0l", 3), "n\\0l"},
      {"\x7f", "\\u{7f}"},
      {"\xc2\x9b"
       "2J",
       "\\u{9b}2J"},
      {"caf\xc3\xa9 \"q\" \\", "caf\xc3\xa9 \"q\" \\"},
  };
  for (const auto& c : cases) {
    const Field fields[] = {{"app_id", c.value}};
    EXPECT_EQ(quon_base::log::format_line(false, time, Level::Info, kRecording, "mic_detected", fields),
              "1970-01-01T00:00:00.000000Z  INFO quon_desktop_lib::recording: mic_detected app_id=" +
                  c.written + "\n");
  }
  // The target and the message are escaped just like field values. The one real newline left is
  // the one that ends the line.
  EXPECT_EQ(quon_base::log::format_line(false, time, Level::Warn, "glib\n", "two\nlines\x1b[2J", {}),
            "1970-01-01T00:00:00.000000Z  WARN glib\\n: two\\nlines\\u{1b}[2J\n");
}

TEST(LogFormatTest, ColouredLineCarriesTheSameText) {
  const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(0));
  const Field fields[] = {{"app_id", "zoom"}};
  const std::string line = quon_base::log::format_line(true, time, Level::Info, kRecording, "offer", fields);
  // Without this check the comparison below would also pass for a line that has no colour at all.
  EXPECT_NE(line.find("\x1b["), std::string::npos);
  std::string stripped;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b') {
      // Jumps from the escape character to the "m" that ends the colour code; the loop's own
      // increment then steps past it. For "\x1b[32mINFO" the next character kept is "I".
      i = line.find('m', i);
      continue;
    }
    stripped.push_back(line[i]);
  }
  EXPECT_EQ(stripped, "1970-01-01T00:00:00.000000Z  INFO quon_desktop_lib::recording: offer app_id=zoom\n");
}

// Runs `body` in a child process with the given environment and returns what it wrote to stdout, a pipe
// or (Output::Terminal) a pseudo-terminal.
std::string stdout_of_child(std::optional<std::string> no_color, std::optional<std::string> filter,
                            const std::function<void()>& body, Output output = Output::Other) {
  int read_end = -1, write_end = -1;
  // Both branches leave the same pair behind: read_end for the parent and write_end to become the
  // child's stdout.
  if (output == Output::Terminal) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    read_end = posix_openpt(O_RDWR | O_NOCTTY);
    // The other side can be opened only after grantpt and unlockpt. A setup failure is returned as
    // text, so the caller's matcher fails and prints the reason.
    if (read_end < 0 || grantpt(read_end) != 0 || unlockpt(read_end) != 0) return "no pseudo-terminal";
    write_end = open(ptsname(read_end), O_RDWR | O_NOCTTY);
    if (write_end < 0) return "no pseudo-terminal";
  } else {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return "pipe failed";
    read_end = pipe_ends[0];
    write_end = pipe_ends[1];
  }
  // Forking keeps the changed variables, the redirected stdout and the one permitted install out
  // of the test process.
  const pid_t child = fork();
  if (child == 0) {
    close(read_end);
    // Must come before the configuration is read, because the colour choice depends on whether
    // stdout is a terminal.
    dup2(write_end, STDOUT_FILENO);
    no_color ? setenv("NO_COLOR", no_color->c_str(), 1) : unsetenv("NO_COLOR");
    filter ? setenv("QUON_LOG", filter->c_str(), 1) : unsetenv("QUON_LOG");
    // Reads the variables set just above, so the order of these steps matters.
    quon_base::log::install(quon_base::log::configure_from_environment());
    body();
    // _exit does not flush stdio buffers, so buffered output would be lost without this.
    std::fflush(stdout);
    // Leaves without running exit handlers or static destructors, which belong to the parent's
    // copy of the test program.
    _exit(0);
  }
  // The parent's copy has to go, or the read loop would never see the end of the output while this
  // process still held the writing side open.
  close(write_end);
  std::string output_text;
  char buffer[4096];
  // Output is drained before waitpid: a child that filled the pipe would block in write and never
  // exit if the parent waited first.
  ssize_t got;
  // A pseudo-terminal's reading end fails with EIO once the child has closed its end.
  while ((got = read(read_end, buffer, sizeof buffer)) > 0)
    output_text.append(buffer, static_cast<std::size_t>(got));
  close(read_end);
  int status = 0;
  waitpid(child, &status, 0);
  // A child that crashes or is killed fails the test here, even if its output up to that point
  // looks right.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return output_text;
}

// The first letter of each message names its level, so a test can rule out a whole level by
// looking for "d_" or "t_".
void log_every_level() {
  quon_base::log::error(kRecording, "e_recording");
  quon_base::log::info(kRecording, "i_recording", {{"channel", "mic"}});
  quon_base::log::debug(kRecording, "d_recording");
  quon_base::log::trace(kRecording, "t_recording");
  quon_base::log::info(kCapture, "i_capture");
  quon_base::log::debug(kCapture, "d_capture");
  // The plain entry point used for libraries' records.
  quon_base::log::write(Level::Warn, "GLib-GObject", "w_glib");
}

TEST(LogInstallTest, InstalledFacilityReadsTheEnvironment) {
  using testing::AllOf;
  using testing::HasSubstr;
  using testing::Not;

  const std::string defaults = stdout_of_child("1", std::nullopt, log_every_level);
  EXPECT_THAT(defaults, AllOf(HasSubstr("ERROR quon_desktop_lib::recording: e_recording\n"),
                              HasSubstr(" INFO quon_desktop_lib::recording: i_recording channel=mic\n"),
                              HasSubstr("INFO quon_audio_actual::capture::stream: i_capture\n"),
                              HasSubstr(" WARN GLib-GObject: w_glib\n"), Not(HasSubstr("d_")),
                              Not(HasSubstr("t_")), Not(HasSubstr("\x1b["))));

  const std::string target_only = stdout_of_child("1", "quon_desktop_lib=debug", log_every_level);
  // The "glib" check matches the message w_glib, not the target, which is spelled with capitals.
  // Its absence shows that a filter naming one target also silences library records, even at Warn.
  EXPECT_THAT(target_only,
              AllOf(HasSubstr("e_recording"), HasSubstr("i_recording"), HasSubstr("d_recording"),
                    Not(HasSubstr("t_recording")), Not(HasSubstr("capture")), Not(HasSubstr("glib"))));

  // An empty variable silences everything, errors included, while an unset one gives the info
  // default checked above.
  EXPECT_EQ(stdout_of_child("1", "", log_every_level), "");

  const std::string coloured = stdout_of_child("", "info", log_every_level, Output::Terminal);
  EXPECT_THAT(coloured, AllOf(HasSubstr("\x1b["), HasSubstr("i_recording")));
}

TEST(LogInstallTest, ColourCodesGoOnlyToATerminal) {
  using testing::AllOf;
  using testing::HasSubstr;
  using testing::Not;
  struct Case {
    std::optional<std::string> no_color;
    Output output;
    bool colour;
  };
  const Case cases[] = {
      {std::nullopt, Output::Terminal, true}, {"", Output::Terminal, true}, {"1", Output::Terminal, false},
      {std::nullopt, Output::Other, false},   {"", Output::Other, false},
  };
  for (const Case& c : cases) {
    // Repeats the colour table end to end: here the output kind is detected from the child's real
    // stdout and not passed in as an argument.
    const std::string text = stdout_of_child(c.no_color, "info", log_every_level, c.output);
    EXPECT_THAT(text, HasSubstr("i_recording"));
    EXPECT_EQ(text.find("\x1b[") != std::string::npos, c.colour)
        << (c.no_color ? *c.no_color : "(absent)") << (c.output == Output::Terminal ? " terminal" : " pipe");
  }
}

TEST(LogInstallDeathTest, SecondInstallIsFatal) {
  // The statement runs in a child process. Its first install must succeed and the second must end
  // the process, with this text on stderr.
  EXPECT_DEATH(
      {
        quon_base::log::install(configure(std::nullopt, std::nullopt, Output::Terminal));
        quon_base::log::install(configure(std::nullopt, std::nullopt, Output::Terminal));
      },
      "Unable to install global subscriber");
}

}  // namespace
