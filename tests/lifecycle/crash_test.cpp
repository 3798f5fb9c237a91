// Crash diagnosis: excerpt, probable cause, the "crash" event and the notice.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "discord/message.hpp"
#include "server/crash/crash_diagnosis.hpp"
#include "server/crash/crash_handling.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"

namespace hq::server::crash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the crash diagnosis from start to finish. probable_cause turns a log excerpt and an
// ExitInfo into one cause sentence by ordered rules. read_excerpt_now takes the newest .txt crash
// report, or else the tail of logs/latest.log, within limits on bytes read and characters kept.
// handle_crash combines both with an emergency backup, an optional model answer, a published JSON
// event and a notify_crash notice. The handling tests run handle_crash through FakeServices, whose
// callbacks record every call, and block on it with a two-thread runtime; TempDir folders serve as
// server folders.
std::string fixture(const char* name) {
  // Binary mode passes CRLF and invalid UTF-8 bytes in the fixtures through unchanged; a missing
  // fixture gives an empty string rather than an error.
  std::ifstream in(fs::path(HQ_SOURCE_DIR) / "tests/lifecycle/data" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One probable_cause expectation: what labels a failure, excerpt and exit are the inputs, and
// expected is the exact sentence.
struct CauseCase {
  std::string_view what;
  std::string excerpt;
  ExitInfo exit;
  std::string expected;
};

TEST(ProbableCause, FirstMatchingRuleWins) {
  // A partial crash report's headers that match the tick-loop rule on their own, joined to other
  // text so a case shows which rule outranks the tick-loop cause.
  const std::string tick = fixture("crash_report_headers.partial.txt");
  // These cases pin the rule order. An OutOfMemoryError outranks the tick loop and exit code 1. A
  // stack frame "at ... ~[name.jar:?]" names its jar by the last path component. The
  // minecraft-server jar, a bare "[?.jar]" and a jar named in an ordinary log line do not count. A
  // jar name with spaces or brackets, or an upper-case .JAR, names no mod and leaves the tick-loop
  // cause.
  const CauseCase cases[] = {
      {"memory before tick loop", "java.lang.OutOfMemoryError: Java heap space\n" + tick, {1, {}},
       "Out of Memory — the server ran out of allocated RAM. Try raising the RAM allocation or check for a "
       "memory-leaking plugin/mod."},
      {"watchdog", "java.lang.Error: Watchdog", {}, "Watchdog killed the process — the main thread froze, usually "
                                                    "from an infinite loop or extreme lag in a mod/plugin."},
      {"port", "java.net.BindException: Address already in use: bind", {},
       "Port already in use — another process (maybe a previous instance of this server) is already bound to this "
       "port."},
      {"jar before tick loop", tick + "\n\tat a.B.c(B.java:1) ~[coolmod-2.0.jar:?]\n", {},
       "A plugin/mod (coolmod-2.0.jar) likely threw an unhandled exception — see the log excerpt for the stack trace."},
      {"server jar skipped", "at x(Y.java:1) ~[minecraft-server-1.20.jar:?]\nat z [?.jar]\n[12:00:00] [Server "
                             "thread/ERROR]: failed in foo.jar\n\tat a.B.c(B.java:1) ~[realmod-1.0.jar:?]",
       {},
       "A plugin/mod (realmod-1.0.jar) likely threw an unhandled exception — see the log excerpt for the stack trace."},
      {"log line naming a jar", "[12:00:00] [Server thread/ERROR]: failed in foo.jar", {1, {}},
       "The process exited with a non-zero code (1) — see the log excerpt for details."},
      {"frame behind a log prefix", "[10:06:47 WARN]: \tat com.example.Shop.onJoin(Shop.java:88) ~[ShopPlugin-3.1.jar:?]",
       {}, "A plugin/mod (ShopPlugin-3.1.jar) likely threw an unhandled exception — see the log excerpt for the stack "
           "trace."},
      {"frame naming a path", "\tat a.B.c(B.java:1) ~[/srv/My Servers [1]/mods/coolmod-2.0.jar:?]", {},
       "A plugin/mod (coolmod-2.0.jar) likely threw an unhandled exception — see the log excerpt for the stack trace."},
      {"frame naming no plain file", "\tat a.B.c(B.java:1) ~[/srv/x/My Mod [1].jar:?]\n" + tick, {},
       "An unhandled exception crashed the main server tick loop — see the log excerpt for the stack trace."},
      {"upper-case jar", tick + "\nat a.B ~[COOLMOD.JAR:?]", {},
       "An unhandled exception crashed the main server tick loop — see the log excerpt for the stack trace."},
      {"killed by the system", "", {std::nullopt, SIGKILL},
       "Killed by the system (signal 9, SIGKILL) — most often because the server went over its memory limit. Try "
       "raising the RAM allocation or check for a memory-leaking plugin/mod."},
      {"other signal", "", {std::nullopt, SIGSEGV},
       "The process was ended by signal 11 (SIGSEGV) — see the log excerpt for details."},
      {"negative code", "", {-1, {}}, "The process exited with a non-zero code (-1) — see the log excerpt for details."},
      {"exit code 0", "", {0, {}}, "Unknown cause — the process exited unexpectedly. Check the detailed log for more."},
      {"no code", std::string(kNoLogOutput), {}, "Unknown cause — the process exited unexpectedly. Check the detailed "
                                                 "log for more."},
  };
  // Below the log rules: SIGKILL reads as a memory-limit kill, and any other signal is given by
  // number and name. A non-zero code, negative too, is quoted. Code 0, no code or an excerpt of
  // kNoLogOutput give the unknown cause.
  for (const auto& c : cases) EXPECT_EQ(probable_cause(c.excerpt, c.exit), c.expected) << c.what;
}

// A server log whose lines name a mod folder with spaces and brackets: ended
// by an orderly stop it names no mod; with a stack trace it names the mod.
TEST(ProbableCause, RealLogNamesOnlyTheModOfAStackTrace) {
  const std::string log = fixture("latest_fabric_spaced_folder.log");
  // Exit code 1 with no stack frame falls to the exit-code rule, although the log's lines name
  // jars in the spaced, bracketed folder.
  EXPECT_EQ(probable_cause(log, {1, {}}),
            "The process exited with a non-zero code (1) — see the log excerpt for details.");
  // Code 0 means nothing in the log is taken as a cause.
  EXPECT_EQ(probable_cause(log, {0, {}}),
            "Unknown cause — the process exited unexpectedly. Check the detailed log for more.");
  // The mod named is coolmod-2.0.jar, not the server-intermediary.jar of the frame after it.
  const std::string crashed = log +
                              "[21:47:03] [Server thread/ERROR]: Encountered an unexpected exception\n"
                              "java.lang.NullPointerException: Cannot invoke \"net.minecraft.class_1297.method_5667()\"\n"
                              "\tat com.example.coolmod.TickHandler.onTick(TickHandler.java:42) ~[coolmod-2.0.jar:?]\n"
                              "\tat net.minecraft.server.MinecraftServer.method_3748(MinecraftServer.java:812) "
                              "~[server-intermediary.jar:?]\n";
  EXPECT_EQ(probable_cause(crashed, {1, {}}),
            "A plugin/mod (coolmod-2.0.jar) likely threw an unhandled exception — see the log excerpt for the stack "
            "trace.");
}

// Sets a file's modification time seconds_ago before now, so reports can be ordered by time
// without sleeping.
void set_age(const fs::path& path, int seconds_ago) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

TEST(LogExcerpt, NewestTxtReportElseLatestLogTail) {
  test::TempDir dir;
  // With no report and no log in the folder, the excerpt is the kNoLogOutput placeholder.
  EXPECT_EQ(read_excerpt_now(dir.path()), kNoLogOutput);

  std::string log;
  // 500 CRLF lines. The excerpt is the last 120 (381 to 500), joined by plain \n, with CR stripped
  // and no trailing line break.
  for (int i = 1; i <= 500; ++i) log += "line " + std::to_string(i) + "\r\n";
  dir.write("logs/latest.log", log);
  std::string tail;
  for (int i = 381; i <= 500; ++i) tail += (i == 381 ? "" : "\n") + ("line " + std::to_string(i));
  EXPECT_EQ(read_excerpt_now(dir.path()), tail);

  // Reports: the latest modified .txt wins, whatever the names say.
  set_age(dir.write("crash-reports/crash-2024-01-02.txt", "older"), 200);
  set_age(dir.write("crash-reports/crash-2024-01-01.txt", "newer"), 100);
  // Only a lower-case .txt extension counts. notes.log, CRASH.TXT and a file named just .txt are
  // newer, yet they are ignored, so the 100-second-old report beats the 200-second-old one.
  set_age(dir.write("crash-reports/notes.log", "not a report"), 1);
  set_age(dir.write("crash-reports/CRASH.TXT", "upper case"), 1);
  set_age(dir.write("crash-reports/.txt", "no extension"), 1);
  EXPECT_EQ(read_excerpt_now(dir.path()), "newer");

  // 4000 characters, not bytes.
  std::string big;
  // 5000 two-byte UTF-8 sequences make 10000 bytes; 4000 characters are kept, which is 8000 bytes.
  // No set_age is needed, as a just-written file is the newest.
  for (int i = 0; i < 5000; ++i) big += "\xC3\xA9";
  dir.write("crash-reports/crash-big.txt", big);
  EXPECT_EQ(read_excerpt_now(dir.path()), big.substr(0, 8000));

  // A report that is not UTF-8 falls back to the latest log.
  dir.write("crash-reports/crash-bad.txt", "\xFF\xFE broken");
  // The newest report is rejected, and the excerpt goes back to the log tail, not to the next
  // older report.
  EXPECT_EQ(read_excerpt_now(dir.path()), tail);
}

// What is read of a report (its first 64 KiB) and of the latest log (its last
// 256 KiB) decides the excerpt.
TEST(LogExcerpt, OnlyTheStartOfAReportAndTheEndOfTheLogAreRead) {
  std::string euros;  // 3-byte characters: the 64 KiB limit cuts one in two
  while (euros.size() < 70'000) euros += "\xE2\x82\xAC";
  std::string long_lines;  // 150 lines of 4 KiB: only the last 63 lie whole in the last 256 KiB
  std::string last_whole;
  for (int i = 1; i <= 150; ++i) {
    const std::string line = std::to_string(i) + std::string(4095 - std::to_string(i).size(), 'x');
    long_lines += line + "\n";
    if (i >= 88) last_whole += (i == 88 ? "" : "\n") + line;
  }
  // Only the bytes read are checked. A character cut at 65536 bytes (not a multiple of 3) does not
  // reject the report. An \xFF past the report limit or before the log window is never seen. An
  // \xFF inside the limit sends the excerpt to the log.
  const struct {
    const char* what;
    std::string report;  // none when empty
    std::string log;
    std::string expected;
  } cases[] = {
      {"a character cut at the read limit", euros, "log", euros.substr(0, 3 * 4000)},
      {"invalid bytes past the read limit", "java.lang.OutOfMemoryError" + std::string(70'000, ' ') + "\xFF", "log",
       "java.lang.OutOfMemoryError" + std::string(4000 - 26, ' ')},
      {"invalid bytes within the read limit", "java.lang.OutOfMemoryError \xFF", "log", "log"},
      {"a log longer than the read limit", "", long_lines, last_whole},
      {"invalid bytes before the log's last 256 KiB", "", "\xFF\n" + long_lines, last_whole},
  };
  for (const auto& c : cases) {
    // A fresh folder per case keeps an earlier case's report from being picked as newest.
    test::TempDir dir;
    if (!c.report.empty()) dir.write("crash-reports/crash.txt", c.report);
    dir.write("logs/latest.log", c.log);
    const auto excerpt = read_excerpt_now(dir.path());
    // EXPECT_TRUE keeps a failure message to sizes and 40-byte prefixes, instead of printing
    // strings of up to 256 KiB.
    EXPECT_TRUE(excerpt == c.expected) << c.what << ": " << excerpt.size() << " bytes beginning \""
                                       << excerpt.substr(0, 40) << "\", not " << c.expected.size()
                                       << " bytes beginning \"" << c.expected.substr(0, 40) << "\"";
  }
}

TEST(LogExcerpt, LogLines) {
  // CR before LF is stripped, and a last line without a line break is kept.
  EXPECT_EQ(log_lines("a\r\nb\nc"), (std::vector<std::string_view>{"a", "b", "c"}));
  // An empty line between others is kept, but a trailing \n adds no empty last line.
  EXPECT_EQ(log_lines("a\n\nb\n"), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_TRUE(log_lines("").empty());
}

// Services that record what the crash handling did.
struct FakeServices {
  // File name returned by emergency_backup; nullopt means no backup was saved.
  std::optional<std::string> archive;
  // Result of model_downloaded. With it false, the cause stays heuristic; with diagnostics off,
  // explain is never used even when it is true.
  bool model = false;
  std::optional<std::string> answer;
  // Makes explain throw, to check that a failing model gives the heuristic cause.
  bool explain_throws = false;
  std::vector<std::string> events;
  struct Notice {
    std::string url, name, cause;
    bool backup_saved;
  };
  std::vector<Notice> notices;
  int backups = 0;

  // The callbacks capture this, so the FakeServices must outlive every task that uses them; run
  // builds a fresh set per call.
  CrashServices services() {
    CrashServices s;
    s.emergency_backup = [this]() -> core::Task<std::optional<std::string>> {
      // Counts calls, so a test can show the backup ran even with backup and diagnostics turned
      // off.
      ++backups;
      co_return archive;
    };
    s.model_downloaded = [this]() -> core::Task<bool> { co_return model; };
    s.explain = [this](std::string, std::string) -> core::Task<std::optional<std::string>> {
      if (explain_throws) throw std::runtime_error("inference broke");
      co_return answer;
    };
    // Each published event is the JSON text of one crash.
    s.publish = [this](std::string event) { events.push_back(std::move(event)); };
    s.notify_crash = [this](const std::string& url, const std::string& name, const std::string& cause, bool saved) {
      notices.push_back({url, name, cause, saved});
    };
    return s;
  }
};

class HandleCrash : public ::testing::Test {
 protected:
  // A fixed id, name and webhook URL and a one-line latest.log make the event and excerpt text
  // known in advance.
  HandleCrash() {
    server.id = codec::Uuid::parse("0b6b2b8e-3c1e-4d6f-9a51-2f7c0f6a1d22").value();
    server.config.name = "Survival";
    server.config.discord_webhook_url = "https://discord.example/hook";
    server.dir = dir.path();
    dir.write("logs/latest.log", "[12:00:00] [Server thread/ERROR]: boom\n");
  }
  // Changes to fake between two runs take effect, because the services are rebuilt here each time.
  CrashReport run(ExitInfo exit) {
    auto services = fake.services();
    return runtime.block_on(handle_crash(server, exit, services));
  }

  core::Runtime runtime{2};
  test::TempDir dir;
  ServerInstance server;
  FakeServices fake;
};

TEST_F(HandleCrash, EventWithBackupAndHeuristicCause) {
  fake.archive = "emergency-20240501-180307.zip";
  run({1, {}});
  ASSERT_EQ(fake.events.size(), 1U);
  // Keys come in alphabetical order, and the excerpt drops the log's trailing newline. With no
  // model, ai_generated is false and the cause is heuristic.
  EXPECT_EQ(fake.events[0],
            R"({"ai_generated":false,"emergency_backup":"emergency-20240501-180307.zip","exit_code":1,)"
            R"("log_excerpt":"[12:00:00] [Server thread/ERROR]: boom","probable_cause":"The process exited with a )"
            R"(non-zero code (1) — see the log excerpt for details.","server_id":"0b6b2b8e-3c1e-4d6f-9a51-2f7c0f6a1d22",)"
            R"("server_name":"Survival","type":"crash"})");
  ASSERT_EQ(fake.notices.size(), 1U);
  EXPECT_TRUE(fake.notices[0].backup_saved);
  EXPECT_EQ(fake.notices[0].cause, "The process exited with a non-zero code (1) — see the log excerpt for details.");
}

TEST_F(HandleCrash, NoBackupAndNoExitCodeAreNull) {
  // Ended by a signal with no exit code and no archive, so both fields must be JSON null.
  run({std::nullopt, SIGKILL});
  ASSERT_EQ(fake.events.size(), 1U);
  EXPECT_NE(fake.events[0].find(R"("emergency_backup":null,"exit_code":null,)"), std::string::npos) << fake.events[0];
  EXPECT_NE(fake.events[0].find("SIGKILL"), std::string::npos);
  ASSERT_EQ(fake.notices.size(), 1U);
  EXPECT_FALSE(fake.notices[0].backup_saved);
}

TEST_F(HandleCrash, ModelAnswerReplacesTheCause) {
  fake.model = true;
  fake.answer = "Cause: a mod\nLikely mod/plugin: coolmod\nTry this: remove it";
  const auto report = run({1, {}});
  EXPECT_TRUE(report.ai_generated);
  // The model's text becomes the cause unchanged, in both the report and the notice.
  EXPECT_EQ(report.probable_cause, *fake.answer);
  EXPECT_EQ(fake.notices.at(0).cause, *fake.answer);

  // Same fixture, but now explain throws: handle_crash still returns a report, with the heuristic
  // cause.
  fake.explain_throws = true;
  const auto fallback = run({1, {}});
  EXPECT_FALSE(fallback.ai_generated);
  EXPECT_EQ(fallback.probable_cause, "The process exited with a non-zero code (1) — see the log excerpt for details.");
}

TEST_F(HandleCrash, DiagnosticsOffStillBacksUpAndReports) {
  server.config.crash_diagnostics_enabled = false;
  server.config.backup_enabled = false;
  server.config.discord_webhook_url.reset();
  fake.model = true;
  fake.answer = "never asked";
  const auto report = run({1, {}});
  // The emergency backup runs even with backup_enabled false and diagnostics off.
  EXPECT_EQ(fake.backups, 1);
  EXPECT_EQ(report.probable_cause, kDiagnosticsOff);
  // With diagnostics off the excerpt is empty and the cause is kDiagnosticsOff, even though a
  // model is downloaded.
  EXPECT_EQ(report.log_excerpt, "");
  EXPECT_FALSE(report.ai_generated);
  EXPECT_EQ(fake.events.size(), 1U);
  // The event is still published, but with no webhook URL no notice is sent.
  EXPECT_TRUE(fake.notices.empty());
}

// The notice users get says whether the handling saved an archive.
TEST_F(HandleCrash, NoticeSaysWhetherAnArchiveWasSaved) {
  const struct {
    std::optional<std::string> archive;
    std::string sentence;
  } cases[] = {
      {"emergency-20240501-180307.zip", "An emergency backup was saved."},
      {std::nullopt, "No emergency backup was saved."},
  };
  for (const auto& c : cases) {
    // The fixture's fake lasts across runs, so each case clears the notices.
    fake.notices.clear();
    fake.archive = c.archive;
    run({1, {}});
    ASSERT_EQ(fake.notices.size(), 1U);
    const auto& sent = fake.notices[0];
    // Passes the recorded notice through discord::crash_notice, to check that the sentence users
    // read follows backup_saved.
    EXPECT_EQ(discord::crash_notice(sent.name, sent.cause, sent.backup_saved).description,
              "**Survival** encountered an issue and crashed.\n" + c.sentence +
                  "\n\n*Probable cause:* The process exited with a non-zero code (1) — see the log excerpt for "
                  "details.");
  }
}

// A report older than the run is an earlier crash's: the log tells this one.
TEST_F(HandleCrash, ReportFromBeforeTheRunIsNotThisCrashs) {
  // The report was written an hour ago and the run began 60 seconds ago, so it is ignored. The
  // SIGKILL cause is used, not the report's OutOfMemoryError.
  set_age(dir.write("crash-reports/crash-old.txt", "java.lang.OutOfMemoryError: Java heap space"), 3600);
  server.last_started_at = codec::Timestamp(codec::Timestamp::now().time() - std::chrono::seconds(60));
  const auto report = run({std::nullopt, SIGKILL});
  EXPECT_EQ(report.log_excerpt, "[12:00:00] [Server thread/ERROR]: boom");
  EXPECT_NE(report.probable_cause.find("SIGKILL"), std::string::npos) << report.probable_cause;

  // Written during the run (also within its first second): this crash's report.
  server.last_started_at = codec::Timestamp::now();
  dir.write("crash-reports/crash-new.txt", "java.lang.OutOfMemoryError: Metaspace");
  // crash-old.txt is still in the folder, but the new report is chosen.
  EXPECT_EQ(run({std::nullopt, SIGKILL}).log_excerpt, "java.lang.OutOfMemoryError: Metaspace");
}


// Files a game server or plugin leaves in place of its crash report or log: a
// FIFO, a link to a file outside the server folder, a folder that is a link,
// a file of 1.5 GB. Each crash still gives its event at once, in little
// memory, with nothing from outside the folder.
TEST_F(HandleCrash, HostileReportsAndLogsStillGiveTheEvent) {
  // Files outside the server folders hold this text, and no event may contain SECRET.
  const std::string secret = "SECRET of the user outside the server folder";
  dir.write("outside/secret.txt", secret);
  dir.write("outside/crash-reports/crash-outside.txt", secret);
  dir.write("outside/latest.log", secret);
  const std::string oom = "java.lang.OutOfMemoryError: Java heap space";
  // The huge report's first bytes. Its sparse rest reads as zero bytes, so the excerpt is this
  // head padded with '\0' to 4000 characters.
  const std::string report_head = "---- Minecraft Crash Report ----\n" + oom + "\n";
  std::string log_lines_text;
  std::string log_tail;
  // The huge log ends with these 500 lines, so its excerpt is the last 120 of them.
  for (int i = 1; i <= 500; ++i) {
    log_lines_text += "[12:00:00] line " + std::to_string(i) + "\n";
    if (i > 380) log_tail += (i == 381 ? "" : "\n") + ("[12:00:00] line " + std::to_string(i));
  }

  struct Case {
    const char* what;
    // Builds the hostile files inside the case's own folder.
    std::function<void(const fs::path&)> arrange;
    std::string expected;
    std::vector<std::string> fifos;  // relative to the server folder
  };
  const fs::path outside = dir / "outside";
  // A FIFO or an outside link in place of a report gives an older report or the log. The same in
  // place of the log, or a logs folder that is a link, gives kNoLogOutput.
  const Case cases[] = {
      {"report that is a FIFO",
       [&](const fs::path& at) {
         // A plain report older than the FIFO beside it: the FIFO is skipped, and the older report
         // is the excerpt.
         set_age(dir.write(fs::relative(at / "crash-reports/crash-old.txt", dir.path()), oom), 100);
         test::make_fifo(at / "crash-reports/crash-new.txt");
       },
       oom, {"crash-reports/crash-new.txt"}},
      {"report that links outside",
       [&](const fs::path& at) { test::make_link(at / "crash-reports/crash-new.txt", outside / "secret.txt"); },
       "[12:00:00] boom", {}},
      {"crash-reports that links outside",
       [&](const fs::path& at) { test::make_link(at / "crash-reports", outside / "crash-reports"); },
       "[12:00:00] boom", {}},
      {"report of 1.5 GB",
       [&](const fs::path& at) {
         test::make_sparse(at / "crash-reports/crash-huge.txt", test::kHugeFileSize, report_head);
       },
       report_head + std::string(4000 - report_head.size(), '\0'), {}},
      {"log that is a FIFO", [&](const fs::path& at) { test::make_fifo(at / "logs/latest.log"); },
       std::string(kNoLogOutput), {"logs/latest.log"}},
      {"log that links outside",
       [&](const fs::path& at) { test::make_link(at / "logs/latest.log", outside / "latest.log"); },
       std::string(kNoLogOutput), {}},
      {"logs that links outside", [&](const fs::path& at) { test::make_link(at / "logs", outside); },
       std::string(kNoLogOutput), {}},
      {"log of 1.5 GB",
       [&](const fs::path& at) {
         test::make_sparse(at / "logs/latest.log", test::kHugeFileSize, {}, log_lines_text);
       },
       log_tail, {}},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh server-N folder per case keeps an earlier case's files from being picked.
    const fs::path folder = dir / ("server-" + std::to_string(++number));
    // Cases whose label mentions "log" arrange the log themselves. The others get a one-line log
    // as the fallback when the report is refused.
    const bool log_case = std::string_view(c.what).find("log") != std::string_view::npos;
    if (!log_case) dir.write(fs::relative(folder / "logs/latest.log", dir.path()), "[12:00:00] boom\n");
    // Makes the folder for the log cases, where nothing has been written to it yet.
    fs::create_directories(folder);
    c.arrange(folder);
    server.dir = folder;
    fake.events.clear();
    std::vector<fs::path> fifos;
    for (const auto& fifo : c.fifos) fifos.push_back(folder / fifo);

    // Resetting the peak makes the memory bound measure only this handling.
    test::reset_peak_memory();
    const auto before = test::peak_memory();
    CrashReport report;
    EXPECT_TRUE(test::finishes_within([&] { report = run({1, {}}); }, 20s, fifos)) << "the crash handling hung";
    // 64 << 20 is 64 MiB, far below the 1.5 GB files, so neither may be read whole.
    EXPECT_LT(test::peak_memory_growth(before), std::uint64_t{64} << 20) << "reading the files took that much memory";

    ASSERT_EQ(fake.events.size(), 1U);
    EXPECT_EQ(report.log_excerpt, c.expected);
    EXPECT_EQ(fake.events[0].find("SECRET"), std::string::npos) << fake.events[0];
  }
}

}  // namespace
}  // namespace hq::server::crash
