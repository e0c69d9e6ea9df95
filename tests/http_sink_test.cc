// SPDX-License-Identifier: Apache-2.0
// Delivery of records to real HTTP and HTTPS servers on 127.0.0.1: what the
// server receives, what survives an outage, how each answer is handled, and
// how promptly the sink stops.
#include "sinks/http_sink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "posix_io.h"
#include "sinks/gzip.h"
#include "support/certificates.h"
#include "support/http_server.h"
#include "support/no_new_processes.h"
#include "support/report_records.h"
#include "support/temp_dir.h"
#include "support/timing.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using zorvcache::CollectorId;
using zorvcache::HttpSink;
using zorvcache::HttpSinkOptions;
using zorvtest::EncryptedRecord;
using zorvtest::ReceivedRequest;
using zorvtest::ScriptedAnswer;
using zorvtest::TestHttpServer;
using Clock = std::chrono::steady_clock;

constexpr char kHostId[] = "4f1c0e9a2b7d4c55a0e3d2b1c9f8e7d6";
constexpr char kToken[] = "s3cr3t-t0ken-6a1f";
// Bounds waits on the code under test; not a speed goal.
constexpr auto kPatience = seconds(20);

// Made on first use and shared by all tests. The directory is declared before the set and is
// destroyed after it, so the certificate files exist until the process ends.
const zorvtest::TestCertificates& Certificates() {
  static const zorvtest::TempDir dir;
  static const zorvtest::TestCertificates set = zorvtest::MakeTestCertificates(dir.path());
  return set;
}

// A parse error fails the test but does not stop it; the caller goes on with whatever value was
// parsed.
Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

// Returns a reference into the envelope, so the envelope must be a named object that outlives the
// use. Passing the result of ParseJson directly would leave a loop over the records with a
// dangling reference.
const Json::Value& RecordsOf(const Json::Value& envelope) { return envelope["records"]; }

// The records of a request as the text that carried them.
std::string RecordsOf(const ReceivedRequest& request) {
  // Leaves out sent_time, which may differ between two attempts, so the requests of a retried
  // batch can be compared as text.
  return zorvcache::CompactJson(ParseJson(request.body)["records"]);
}

// "group/module" -> the decrypted text, for every record of a request; each
// collector must appear once.
std::map<std::string, std::string> Decrypted(const ReceivedRequest& request) {
  std::map<std::string, std::string> plain;
  const Json::Value envelope = ParseJson(request.body);
  for (const Json::Value& record : RecordsOf(envelope)) {
    const std::string name =
        record["group_name"].asString() + "/" + record["module_name"].asString();
    EXPECT_EQ(plain.count(name), 0u) << name << " is twice in one request";
    plain[name] = zorvtest::Decrypt(record["data"][0].asString());
  }
  return plain;
}

// A server that takes connections and never answers.
class SilentServer {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. The chain
  // stops at the first call that fails; port_ then stays 0 and the test is marked as failed.
  SilentServer() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool ok =
        socket_.valid() &&
        ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::listen(socket_.get(), kBacklog) == 0 &&
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0;
    EXPECT_TRUE(ok) << "cannot listen on 127.0.0.1";
    port_ = ntohs(address.sin_port);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ingest"; }

  // Accepts one connection and keeps it open; false when none came in time.
  bool Accept(milliseconds patience = kPatience) {
    // The kernel completes connections up to the backlog by itself, so a client may be connected
    // before this is called. Waiting with poll keeps accept4 from blocking for good when no client
    // comes.
    pollfd ready{socket_.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(patience.count())) != 1) return false;
    // The descriptor is stored because closing it would end the client's transfer at once, while
    // the tests need a server that stays connected and silent.
    accepted_.emplace_back(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return accepted_.back().valid();
  }

 private:
  static constexpr int kBacklog = 64;
  zorvcore::UniqueFd socket_;
  std::vector<zorvcore::UniqueFd> accepted_;
  int port_ = 0;
};

// Collects what the sink reports through its callbacks. These run on the sink's delivery thread
// while the test reads, so both vectors are touched only under the mutex. The sink is a local of
// the test body and is gone before the fixture they write to.
class HttpSinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zorvtest::UseTestKey(); }

  // Production behaviour with timings short enough for a test.
  static HttpSinkOptions Options(const std::string& url, bool tls) {
    HttpSinkOptions options;
    options.url = url;
    options.host_id = kHostId;
    if (tls) options.ca_file = Certificates().ca_file;
    options.timings.connect_timeout = seconds(2);
    options.timings.total_timeout = seconds(5);
    options.timings.gather_delay = milliseconds(50);
    options.timings.backoff_base = milliseconds(10);
    // With a base of 10 ms and a ceiling of 200 ms, a test sees several retries well within a
    // second.
    options.timings.backoff_max = milliseconds(200);
    options.timings.stop_timeout = seconds(2);
    return options;
  }
  static HttpSinkOptions Options(const TestHttpServer& server, bool tls = false) {
    return Options(server.Url(), tls);
  }

  zorvcache::SinkCallbacks Callbacks() {
    zorvcache::SinkCallbacks callbacks;
    callbacks.log_error = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    };
    // Appends, so the collectors of several drops add up until ClearCallbacks is called.
    callbacks.dropped = [this](const std::vector<CollectorId>& collectors) {
      std::lock_guard<std::mutex> lock(mutex_);
      dropped_.insert(dropped_.end(), collectors.begin(), collectors.end());
    };
    return callbacks;
  }

  // Returns a copy taken under the lock, so callers can search it while the sink goes on logging.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<CollectorId> Dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }
  // Loops over table rows call this before making the next sink, or lines and drops of the row
  // before would count for the new one.
  void ClearCallbacks() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    dropped_.clear();
  }
  // Counts lines that hold the text, not occurrences: a line with it twice counts once.
  std::size_t CountLines(const std::string& part) const {
    const std::vector<std::string> lines = Lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(),
                      [&](const auto& line) { return line.find(part) != std::string::npos; }));
  }
  // Waits until `count` lines hold `part`.
  bool WaitForLines(const std::string& part, std::size_t count = 1) const {
    // Polls every 5 ms until the deadline. The lock is taken anew inside each count and is not
    // held while sleeping, so the delivery thread can add the awaited line.
    const auto deadline = Clock::now() + kPatience;
    while (CountLines(part) < count) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }
  // Waits until the dropped callback has received `count` collectors; it
  // runs after the line that tells of the drop.
  bool WaitForDropped(std::size_t count) const {
    const auto deadline = Clock::now() + kPatience;
    while (Dropped().size() < count) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }
  std::string AllLines() const {
    std::string all;
    for (const std::string& line : Lines()) all += line + "\n";
    return all;
  }

 private:
  // Mutable because the const readers lock it as well.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<CollectorId> dropped_;
};

TEST_F(HttpSinkTest, PostsEnvelopeOfRecordsMadeTogetherOverHttpAndHttps) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    ClearCallbacks();
    TestHttpServer server(tls ? &Certificates().server : nullptr);
    HttpSinkOptions options = Options(server, tls);
    if (tls) options.token = kToken;  // a token goes over https only
    // Far longer than emitting three records takes on a loaded machine; the
    // flush sends them at once.
    options.timings.gather_delay = seconds(10);
    HttpSink sink(options, Callbacks());
    const std::vector<Json::Value> emitted{EncryptedRecord("net", "links", "eth0 up 1000Mb/s"),
                                           EncryptedRecord("net", "routes", "default via 10.0.0.1"),
                                           EncryptedRecord("storage", "disks", "sda 512G")};
    // sent_time has whole seconds, so the clock is read in the same unit before the first Emit and
    // after Stop, and the value must lie between the two, ends included.
    const auto before = static_cast<Json::UInt64>(std::time(nullptr));
    for (const Json::Value& record : emitted) sink.Emit(record);
    ASSERT_TRUE(sink.Flush(kPatience));
    sink.Stop();
    const auto after = static_cast<Json::UInt64>(std::time(nullptr));

    const std::vector<ReceivedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u) << "records made within the gathering delay share a request";
    const ReceivedRequest& request = requests[0];
    EXPECT_EQ(request.path, "/ingest");
    EXPECT_EQ(request.content_type, "application/json");
    EXPECT_EQ(request.authorization, tls ? std::string("Bearer ") + kToken : "");
    const Json::Value envelope = ParseJson(request.body);
    // getMemberNames returns the names sorted, so this also proves that the envelope has no
    // further members.
    EXPECT_EQ(envelope.getMemberNames(),
              (std::vector<std::string>{"host", "records", "sent_time"}));
    EXPECT_EQ(envelope["host"], kHostId);
    ASSERT_TRUE(envelope["sent_time"].isUInt64());
    EXPECT_GE(envelope["sent_time"].asUInt64(), before);
    EXPECT_LE(envelope["sent_time"].asUInt64(), after);
    ASSERT_EQ(RecordsOf(envelope).size(), emitted.size());
    for (Json::ArrayIndex i = 0; i < emitted.size(); ++i) {
      // Comparing by index shows that the records keep the order in which they were emitted,
      // besides their content.
      EXPECT_EQ(zorvcache::CompactJson(RecordsOf(envelope)[i]), zorvcache::CompactJson(emitted[i]))
          << "record " << i << " is sent as made";
    }
    EXPECT_EQ(Decrypted(request),
              (std::map<std::string, std::string>{{"net/links", "eth0 up 1000Mb/s"},
                                                  {"net/routes", "default via 10.0.0.1"},
                                                  {"storage/disks", "sda 512G"}}));
    // A delivery that works the first time logs nothing. The "delivered" line expected elsewhere
    // follows earlier failures.
    EXPECT_EQ(AllLines(), "");
  }
}

// A delivery thread that cannot be started fails the sink's making and leaves
// the caller's signal mask as it was.
TEST_F(HttpSinkTest, ThreadThatCannotStartLeavesTheSignalMaskAlone) {
  // No server: the sink is never made, and the test's process stays one
  // thread for the fork.
  const HttpSinkOptions options = Options("http://127.0.0.1:9/ingest", false);
  // The body runs in a child process that cannot start threads, and its failures come back as
  // text. An empty string means that all checks passed there.
  const std::string failure = zorvtest::InChildWithoutNewProcesses([&] {
    sigset_t before, after;
    // With a null new set the call changes nothing and only reads the current mask.
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    EXPECT_THROW(HttpSink(options, Callbacks()), std::system_error);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    // sigset_t has no comparison of its own, so the masks are compared signal by signal, up to the
    // first real-time signal.
    for (int number = 1; number < SIGRTMIN; ++number) {
      EXPECT_EQ(sigismember(&after, number), sigismember(&before, number)) << strsignal(number);
    }
  });
  // rfind with position 0 tests for a prefix. The child reports in this way that the condition
  // could not be set up, which is no failure.
  if (failure.rfind("skip: ", 0) == 0) GTEST_SKIP() << failure;
  EXPECT_EQ(failure, "");
}

// Emits 20 rounds for 1000 collectors, 20000 records in all, while nothing can be delivered. A
// newer record must replace the waiting one of the same collector, so at most 1000 wait and the
// last round is what arrives.
TEST_F(HttpSinkTest, OutageKeepsLatestStateOfEveryCollectorInBoundedMemory) {
  constexpr int kCollectors = 1000;
  constexpr int kRounds = 20;
  TestHttpServer server;
  // The server is made first and then stopped, so its address is known to the sink and Restart can
  // bring it back there.
  server.Stop();  // down from the start: connections are refused
  HttpSink sink(Options(server), Callbacks());
  std::size_t most_waiting = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int collector = 0; collector < kCollectors; ++collector) {
      sink.Emit(EncryptedRecord(
          "fleet", "c" + std::to_string(collector),
          "collector " + std::to_string(collector) + " round " + std::to_string(round)));
    }
    most_waiting = std::max(most_waiting, sink.WaitingCount());
    std::this_thread::sleep_for(milliseconds(20));  // room for failed attempts
  }
  EXPECT_LE(most_waiting, static_cast<std::size_t>(kCollectors));
  // Three refused connections must be logged before the restart; otherwise the sink might deliver
  // without having gone through an outage.
  ASSERT_TRUE(WaitForLines("Couldn't connect", 3)) << AllLines();

  server.Restart();
  ASSERT_TRUE(server.WaitForRequests(1));
  ASSERT_TRUE(sink.Flush(kPatience));
  const std::vector<ReceivedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u) << "all collectors fit the first request after recovery";
  const std::map<std::string, std::string> plain = Decrypted(requests[0]);
  ASSERT_EQ(plain.size(), static_cast<std::size_t>(kCollectors));
  for (int collector = 0; collector < kCollectors; ++collector) {
    const std::string name = "fleet/c" + std::to_string(collector);
    ASSERT_EQ(plain.count(name), 1u) << name;
    // Rounds count from 0, so the latest state is that of round 19.
    EXPECT_EQ(plain.at(name),
              "collector " + std::to_string(collector) + " round " + std::to_string(kRounds - 1));
  }
  EXPECT_TRUE(WaitForLines("delivered 1000 records")) << AllLines();
}

// Formats a Retry-After date in GMT. The day and month names come from the locale, which is "C" at
// program start as HTTP needs it. Fractions of a second are lost, so the date can lie up to a
// second earlier than asked.
std::string HttpDate(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

TEST_F(HttpSinkTest, EachAnswerRetriesOrDropsTheBatch) {
  // The two values become the row's longest backoff. With the short one, a gap of 400 ms or more
  // shows the longest wait being used at once; with the long one, the server's Retry-After stays
  // below the limit.
  constexpr milliseconds kShortLongest(400);
  constexpr milliseconds kPatientLongest(10'000);
  struct Row {
    const char* name;
    std::vector<ScriptedAnswer> answers;  // then 200
    bool kept;                            // retried until delivered; else dropped
    const char* line;                     // in the error line of each answer
    milliseconds longest;
    // Slightly below the expected wait, such as 950 ms for one second. The date row allows more: 3
    // seconds ahead may be little over 2 once the fraction is cut, and 1500 ms leaves room for
    // that.
    milliseconds min_gap;         // between the first two requests
    int retry_after_date_in = 0;  // seconds: the first answer's Retry-After is a date
  };
  // The target is on the same server, so following the redirect would show up as a request for a
  // path other than /ingest, which the end of the loop rules out.
  const auto redirect = [](int status) {
    ScriptedAnswer answer;
    answer.status = status;
    answer.location = "/elsewhere";
    return answer;
  };
  // The rows fall into two groups. Server errors, 408, 429, 401, 403 and redirects keep the batch
  // and retry it; 400, 404, 413 and 422 drop it. For 401, 403 and redirects the first retry
  // already waits the longest backoff. "HTTP 50" matches the lines of both 500 and 503.
  const std::vector<Row> rows = {
      {"ServerError", {{500}, {503}}, true, "HTTP 50", kShortLongest, milliseconds(0)},
      {"RequestTimeout", {{408}}, true, "HTTP 408", kShortLongest, milliseconds(0)},
      {"RetryAfterSeconds", {{429, "1"}}, true, "HTTP 429", kPatientLongest, milliseconds(950)},
      {"RetryAfterDate", {{429}}, true, "HTTP 429", kPatientLongest, milliseconds(1500), 3},
      // Retry-After is obeyed beyond the longest backoff.
      {"RetryAfterPastLongest", {{429, "2"}}, true, "HTTP 429", kShortLongest, milliseconds(1950)},
      {"Unauthorized", {{401}, {401}}, true, "HTTP 401", kShortLongest, kShortLongest},
      {"Forbidden", {{403}}, true, "HTTP 403", kShortLongest, kShortLongest},
      {"Redirect",
       {redirect(302)},
       true,
       "redirects are not followed",
       kShortLongest,
       kShortLongest},
      {"PermanentRedirect",
       {redirect(308)},
       true,
       "redirects are not followed",
       kShortLongest,
       kShortLongest},
      {"BadRequest", {{400}}, false, "HTTP 400", kShortLongest, milliseconds(0)},
      {"PayloadTooLarge", {{413}}, false, "HTTP 413", kShortLongest, milliseconds(0)},
      {"Unprocessable", {{422}}, false, "HTTP 422", kShortLongest, milliseconds(0)},
      {"NotFound", {{404}}, false, "HTTP 404", kShortLongest, milliseconds(0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClearCallbacks();
    TestHttpServer server(&Certificates().server);
    // A copy, because the date must be computed just before use: one fixed when the table was
    // built could be past by the time its row runs.
    std::vector<ScriptedAnswer> answers = row.answers;
    if (row.retry_after_date_in > 0) {
      answers[0].retry_after =
          HttpDate(std::chrono::system_clock::now() + seconds(row.retry_after_date_in));
    }
    server.Script(answers);
    HttpSinkOptions options = Options(server, true);
    options.token = kToken;
    options.timings.backoff_max = row.longest;
    // Both records travel together however slowly the second one follows:
    // two make a full batch, and nothing goes before the batch is full or a
    // flush asks for it.
    options.max_batch_records = 2;
    options.timings.gather_delay = seconds(60);
    HttpSink sink(options, Callbacks());
    sink.Emit(EncryptedRecord("app", "one", "first collector"));
    sink.Emit(EncryptedRecord("app", "two", "second collector"));

    if (row.kept) {
      // One request for each scripted answer and one more that gets the 200: the ServerError row
      // has two answers and so three requests.
      ASSERT_TRUE(server.WaitForRequests(row.answers.size() + 1));
      ASSERT_TRUE(sink.Flush(kPatience));
      const std::vector<ReceivedRequest> requests = server.Requests();
      ASSERT_EQ(requests.size(), row.answers.size() + 1);
      EXPECT_EQ(RecordsOf(requests.back()), RecordsOf(requests.front()))
          << "the records kept are sent again";
      EXPECT_GE(requests[1].at - requests[0].at, row.min_gap);
      // Each failed attempt logs exactly one matching line, no more and no less.
      EXPECT_EQ(CountLines(row.line), row.answers.size()) << AllLines();
      EXPECT_TRUE(WaitForLines("delivered 2 records")) << AllLines();
      EXPECT_TRUE(Dropped().empty());
    } else {
      ASSERT_TRUE(WaitForLines(row.line)) << AllLines();
      // The refusal is logged before the callback runs, so seeing the line is not enough to read
      // Dropped.
      ASSERT_TRUE(WaitForDropped(2));
      EXPECT_EQ(Dropped(), (std::vector<CollectorId>{{"app", "one"}, {"app", "two"}}));
      EXPECT_EQ(CountLines("dropped the records of app/one, app/two"), 1u) << AllLines();
      EXPECT_EQ(sink.WaitingCount(), 0u);
      const Json::Value later = EncryptedRecord("app", "three", "after the drop");
      // A single record does not fill the batch of two and the gathering delay is 60 seconds, so
      // it goes out only because of the flush below.
      sink.Emit(later);
      // The flush waits for the later record; the drop before it counts
      // against it, and against no flush after.
      EXPECT_FALSE(sink.Flush(kPatience));
      ASSERT_TRUE(sink.Flush(kPatience));
      const std::vector<ReceivedRequest> requests = server.Requests();
      // One request for the refused batch and one for the later record; a retry of the refused
      // batch would make a third.
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(RecordsOf(requests[1]), "[" + zorvcache::CompactJson(later) + "]")
          << "a dropped batch is not sent again";
    }
    for (const ReceivedRequest& request : server.Requests()) {
      EXPECT_EQ(request.path, "/ingest") << "a redirect is never followed";
      EXPECT_EQ(request.authorization, std::string("Bearer ") + kToken);
    }
    EXPECT_EQ(AllLines().find(kToken), std::string::npos) << "the token is never logged";
  }
}

TEST_F(HttpSinkTest, RecordReplacedWhileInFlightIsSentAfterwards) {
  TestHttpServer server;
  ScriptedAnswer slow;
  // Keeps the first request unanswered for half a second, long enough for the second Emit to
  // arrive while the first record is in flight.
  slow.delay = milliseconds(500);
  server.Script({slow});
  HttpSink sink(Options(server), Callbacks());
  sink.Emit(EncryptedRecord("app", "one", "older state"));
  ASSERT_TRUE(server.WaitForRequests(1));  // now in flight
  sink.Emit(EncryptedRecord("app", "one", "newer state"));
  ASSERT_TRUE(sink.Flush(kPatience));
  const std::vector<ReceivedRequest> requests = server.Requests();
  // Success of the first request must not remove the newer record of the same collector. Exactly
  // two requests show that it was neither lost nor merged into the older one.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Decrypted(requests[0]),
            (std::map<std::string, std::string>{{"app/one", "older state"}}));
  EXPECT_EQ(Decrypted(requests[1]),
            (std::map<std::string, std::string>{{"app/one", "newer state"}}));
}

TEST_F(HttpSinkTest, RequestsHoldAtMostAThousandRecords) {
  constexpr int kCollectors = 2500;
  // The records are encrypted before the sink exists, so the emitting loop does nothing slow.
  std::vector<Json::Value> records;
  for (int collector = 0; collector < kCollectors; ++collector) {
    records.push_back(EncryptedRecord("many", "c" + std::to_string(collector), "state"));
  }
  TestHttpServer server;
  HttpSinkOptions options = Options(server);
  // Only a full batch goes before the flush.
  options.timings.gather_delay = seconds(60);
  // The options leave the record limit at its default. A batch goes as soon as it is full, so 2500
  // records make 1000, 1000 and, through the flush, 500.
  HttpSink sink(options, Callbacks());
  for (const Json::Value& record : records) sink.Emit(record);
  ASSERT_TRUE(sink.Flush(kPatience));
  // Counts by module name. 2500 names seen once each show that no record is lost or sent again at
  // a batch boundary.
  std::map<std::string, int> seen;
  std::vector<Json::ArrayIndex> sizes;
  for (const ReceivedRequest& request : server.Requests()) {
    const Json::Value sent = ParseJson(request.body)["records"];
    sizes.push_back(sent.size());
    for (const Json::Value& record : sent) ++seen[record["module_name"].asString()];
  }
  EXPECT_EQ(sizes, (std::vector<Json::ArrayIndex>{1000, 1000, 500}));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCollectors));
  for (const auto& [module, count] : seen) EXPECT_EQ(count, 1) << module;
}

TEST_F(HttpSinkTest, RequestsKeepToTheByteLimitAndCarryAnOversizedRecordAlone) {
  constexpr std::size_t kLimit = 4096;
  TestHttpServer server;
  HttpSinkOptions options = Options(server);
  options.max_batch_bytes = kLimit;
  options.timings.gather_delay = milliseconds(300);
  HttpSink sink(options, Callbacks());
  for (int collector = 0; collector < 10; ++collector) {
    sink.Emit(EncryptedRecord("sized", "small" + std::to_string(collector), std::string(500, 'x')));
  }
  // The plain text alone has 12288 bytes, three times the limit, so no batch can hold this record
  // within it. It must still be sent, in a request without other records.
  sink.Emit(EncryptedRecord("sized", "huge", std::string(3 * kLimit, 'y')));
  ASSERT_TRUE(sink.Flush(kPatience));
  std::size_t total = 0;
  bool huge_alone = false;
  for (const ReceivedRequest& request : server.Requests()) {
    const Json::Value sent = ParseJson(request.body)["records"];
    total += sent.size();
    std::size_t bytes = 0;
    // Adds one byte per record for the comma between them. The limit is checked on the records;
    // the envelope around them is not counted here.
    for (const Json::Value& record : sent) bytes += zorvcache::CompactJson(record).size() + 1;
    if (sent.size() == 1 && sent[0]["module_name"] == "huge") {
      huge_alone = true;
    } else {
      EXPECT_LE(bytes, kLimit);
    }
  }
  EXPECT_TRUE(huge_alone);
  // Ten small records and the huge one: splitting by size must neither lose nor repeat any.
  EXPECT_EQ(total, 11u);
}

// Each row breaks the certificate check in another way. The sink must log the reason, keep the
// record for a retry and let neither a request nor the token get out.
TEST_F(HttpSinkTest, TlsFailuresSendNothingAndSayWhy) {
  struct Row {
    const char* name;
    const zorvtest::CertifiedKey* identity;
    std::string ca_file;
    const char* line;
  };
  const std::vector<Row> rows = {
      {"UnknownIssuer", &Certificates().server, Certificates().other_ca_file, "certificate"},
      {"SystemStoreDoesNotKnowTheTestCa", &Certificates().server, "", "certificate"},
      {"WrongHostName", &Certificates().wrong_name_server, Certificates().ca_file, "subject name"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClearCallbacks();
    TestHttpServer server(row.identity);
    HttpSinkOptions options = Options(server, true);
    // Replaces the test authority that Options has set for TLS, since the choice of trusted issuer
    // is what the rows vary.
    options.ca_file = row.ca_file;
    options.token = kToken;
    HttpSink sink(options, Callbacks());
    sink.Emit(EncryptedRecord("app", "one", "kept through the TLS failure"));
    ASSERT_TRUE(WaitForLines(row.line)) << AllLines();
    EXPECT_EQ(sink.WaitingCount(), 1u);
    // Stopping first means that the sink's last attempts are over when the requests and lines are
    // checked, so they are covered too.
    sink.Stop();
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(AllLines().find(kToken), std::string::npos);
  }
}

TEST_F(HttpSinkTest, TotalTimeoutEndsAnUnansweredAttemptAndEmitGoesOn) {
  SilentServer silent;
  HttpSinkOptions options = Options(silent.Url(), false);
  // Overrides the five seconds from Options, so the attempt ends soon after the connection is
  // accepted.
  options.timings.total_timeout = seconds(1);
  HttpSink sink(options, Callbacks());
  sink.Emit(EncryptedRecord("app", "one", "waits"));
  // Once this returns, the transfer is under way and the next Emit happens during it. That Emit
  // must return although the delivery thread is waiting for the server.
  ASSERT_TRUE(silent.Accept());
  sink.Emit(EncryptedRecord("app", "two", "emitted while the server says nothing"));
  ASSERT_TRUE(WaitForLines("timed out")) << AllLines();
  // The timed-out record is kept and waits with the one emitted meanwhile.
  EXPECT_EQ(sink.WaitingCount(), 2u);
  ASSERT_TRUE(silent.Accept()) << "the attempt after the timeout starts a new transfer";
}

TEST_F(HttpSinkTest, StopAbortsATransferTheServerNeverAnswers) {
  SilentServer silent;
  HttpSinkOptions options = Options(silent.Url(), false);
  // Far beyond the stop timeout, so the end of the transfer can only be the work of Stop.
  options.timings.total_timeout = seconds(60);
  options.timings.stop_timeout = seconds(1);
  HttpSink sink(options, Callbacks());
  sink.Emit(EncryptedRecord("app", "one", "never answered"));
  ASSERT_TRUE(silent.Accept());
  const auto start = Clock::now();
  sink.Stop();
  // The transfer is aborted from curl's progress callback, which curl calls
  // at least once a second.
  EXPECT_LT(Clock::now() - start,
            options.timings.stop_timeout + seconds(1) + zorvtest::kTimingSlack);
  // The text ends before the port, which differs from run to run.
  EXPECT_EQ(CountLines("stopping with 1 record not delivered to http://127.0.0.1:"), 1u)
      << AllLines();
  EXPECT_EQ(CountLines("stopped before the server answered"), 1u) << AllLines();
}

TEST_F(HttpSinkTest, StopDuringBackoffMakesOneLastAttemptAndReturnsPromptly) {
  TestHttpServer server;
  // The first 500 sends the sink into its backoff and the second answers the attempt made by Stop.
  server.Script({{500}, {500}});
  HttpSinkOptions options = Options(server);
  // With a backoff this long, a second request within the test cannot be an ordinary retry.
  options.timings.backoff_base = seconds(60);
  options.timings.backoff_max = seconds(300);
  options.timings.stop_timeout = seconds(5);
  HttpSink sink(options, Callbacks());
  sink.Emit(EncryptedRecord("app", "one", "waits out the backoff"));
  // Stop must be called during the wait, and this line shows that the first answer has been
  // handled and the wait chosen.
  ASSERT_TRUE(WaitForLines("retrying in"));
  const auto start = Clock::now();
  sink.Stop();
  EXPECT_LT(Clock::now() - start, options.timings.stop_timeout + zorvtest::kTimingSlack);
  EXPECT_EQ(server.Requests().size(), 2u) << "stop makes one last attempt";
  EXPECT_EQ(CountLines("stopping with 1 record not delivered"), 1u) << AllLines();
}

// However many collectors wait at stop or are refused, their line counts them
// and names the first five.
TEST_F(HttpSinkTest, LinesNameTheFirstFiveCollectorsAndCountTheRest) {
  struct Row {
    std::size_t records;
    const char* names;
  };
  const std::vector<Row> rows = {
      {1, "app/r00"},
      {5, "app/r00, app/r01, app/r02, app/r03, app/r04"},
      {6, "app/r00, app/r01, app/r02, app/r03, app/r04 and 1 more"},
      {1000, "app/r00, app/r01, app/r02, app/r03, app/r04 and 995 more"},
  };
  // Pads numbers below ten to two digits: 5 gives r05, 10 gives r10 and 999 gives r999. The first
  // five names are therefore the same whether collectors are listed by emission or by name.
  const auto emit = [](HttpSink& sink, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::string module = (i < 10 ? "r0" : "r") + std::to_string(i);
      sink.Emit(EncryptedRecord("app", module, "state of " + module));
    }
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.records);
    // The lines use the singular for one record, as the first row checks.
    const std::string count =
        std::to_string(row.records) + (row.records == 1 ? " record" : " records");
    ClearCallbacks();
    {
      TestHttpServer server;
      // Stopped after it was made, so the server has a URL to name in the line but refuses every
      // connection.
      server.Stop();
      HttpSinkOptions options = Options(server);
      options.timings.stop_timeout = seconds(1);
      HttpSink sink(options, Callbacks());
      emit(sink, row.records);
      sink.Stop();
      // Ends the test here when nothing was logged, as back() on an empty vector is undefined.
      ASSERT_FALSE(Lines().empty());
      // Failed attempts may have logged lines before, so the check takes the last one, which Stop
      // writes when it gives up.
      EXPECT_EQ(Lines().back(),
                "stopping with " + count + " not delivered to " + server.Url() + ": " + row.names);
    }
    ClearCallbacks();
    {
      TestHttpServer server;
      server.Script({ScriptedAnswer(400)});
      HttpSinkOptions options = Options(server);
      options.timings.gather_delay = seconds(60);  // one request for all
      HttpSink sink(options, Callbacks());
      emit(sink, row.records);
      EXPECT_FALSE(sink.Flush(kPatience));
      // Flush may return before the line is written, hence the wait. The line is then the last
      // one, as a refused batch is not tried again.
      ASSERT_TRUE(WaitForLines("refused")) << "logged once the batch is settled";
      EXPECT_EQ(Lines().back(), "the server at " + server.Url() + " refused " + count +
                                    " with HTTP 400; dropped the records of " + row.names);
      // The callback runs after the line is logged.
      ASSERT_TRUE(WaitForDropped(row.records)) << "the callback gets every collector";
      // The wait ends at row.records or more, so the exact count is checked separately.
      EXPECT_EQ(Dropped().size(), row.records);
    }
  }
}

// A record the server refused before Flush was called still makes Flush
// say that not everything arrived.
TEST_F(HttpSinkTest, FlushCountsARefusalThatCameBeforeIt) {
  TestHttpServer server;
  server.Script({ScriptedAnswer(400)});
  HttpSink sink(Options(server), Callbacks());
  sink.Emit(EncryptedRecord("app", "one", "state of one"));
  // Makes sure that the refusal is settled before the flush starts; otherwise Flush itself could
  // be waiting for the answer, which is another case.
  ASSERT_TRUE(WaitForDropped(1)) << AllLines();
  // Nothing waits any more, so the false result comes from the remembered loss. Reporting it
  // clears it, which the next flush shows.
  EXPECT_FALSE(sink.Flush(kPatience));
  EXPECT_TRUE(sink.Flush(kPatience)) << "nothing was lost since the last flush";
}

TEST_F(HttpSinkTest, FlushTellsWhetherEverythingWasDelivered) {
  struct Row {
    const char* name;
    bool server_up;
    std::vector<ScriptedAnswer> answers;
    bool delivered;
  };
  const std::vector<Row> rows = {
      {"Accepted", true, {}, true},
      {"AcceptedAfterAFailure", true, {{503}}, true},
      {"Refused", true, {{400}}, false},
      {"ServerDown", false, {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestHttpServer server;
    server.Script(row.answers);
    if (!row.server_up) server.Stop();
    HttpSinkOptions options = Options(server);
    // Flush does not wait for others to join the request.
    options.timings.gather_delay = seconds(60);
    HttpSink sink(options, Callbacks());
    sink.Emit(EncryptedRecord("app", "one", "the one report"));
    // The bound matters for the row with the server down, where the flush has to give up. For the
    // 503 row it leaves ample time, as the backoff stays within 200 ms.
    EXPECT_EQ(sink.Flush(seconds(3)), row.delivered);
    const std::size_t requests = server.Requests().size();
    // The scripted answers plus one for the final 200 if the record was delivered: Accepted 0 + 1,
    // AcceptedAfterAFailure 1 + 1, Refused 1 + 0. A stopped server receives nothing.
    EXPECT_EQ(requests, row.server_up ? row.answers.size() + (row.delivered ? 1 : 0) : 0u);
  }
}

}  // namespace

// A TLS server that asks for a client certificate takes only one its CA
// signed that is still valid; every other case keeps the record and says why
// at the longest backoff, naming no secret.
TEST_F(HttpSinkTest, ServerAskingForAClientCertificateTakesOnlyTheRightOne) {
  struct Row {
    const char* name;
    const zorvtest::CertifiedKey* client;  // null: none given
    const char* line;                      // empty: delivered
  };
  const std::vector<Row> rows = {
      {"NoCertificate", nullptr, "asks for a client certificate and refuses the connection"},
      {"CertificateOfAnotherCa", &Certificates().foreign_client,
       "the server refuses the client certificate ("},
      {"ExpiredCertificate", &Certificates().expired_client,
       "the server refuses the client certificate ("},
      {"TheRightOne", &Certificates().client, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClearCallbacks();
    const zorvtest::TempDir dir;
    TestHttpServer server(&Certificates().server, &Certificates().ca);
    HttpSinkOptions options = Options(server, true);
    options.token = kToken;
    if (row.client != nullptr) {
      options.client_cert_file = dir.path() + "/client.pem";
      options.client_key_file = dir.path() + "/client.key";
      zorvtest::WriteCertificatePem(options.client_cert_file, *row.client);
      zorvtest::WriteKeyPem(options.client_key_file, *row.client);
    }
    HttpSink sink(options, Callbacks());
    sink.Emit(EncryptedRecord("app", "one", "sent with a certificate"));
    if (row.line[0] == '\0') {
      ASSERT_TRUE(server.WaitForRequests(1));
      ASSERT_TRUE(sink.Flush(kPatience));
      const ReceivedRequest request = server.Requests()[0];
      EXPECT_EQ(request.client_subject, "host-1");
      EXPECT_EQ(request.authorization, std::string("Bearer ") + kToken);
      EXPECT_EQ(Decrypted(request),
                (std::map<std::string, std::string>{{"app/one", "sent with a certificate"}}));
      EXPECT_EQ(AllLines(), "");
    } else {
      // Twice: each attempt names the cause, each at the longest backoff.
      ASSERT_TRUE(WaitForLines(row.line, 2)) << AllLines();
      EXPECT_EQ(sink.WaitingCount(), 1u);
      EXPECT_EQ(CountLines("retrying in 0.2 s"), CountLines(row.line)) << AllLines();
      EXPECT_TRUE(server.Requests().empty());
      EXPECT_EQ(AllLines().find(kToken), std::string::npos);
      EXPECT_EQ(AllLines().find("PRIVATE KEY"), std::string::npos);
    }
    sink.Stop();
  }
}

namespace {

std::string Gunzip(const std::string& compressed) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  std::string plain;
  char buffer[64 * 1024];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    plain.append(buffer, sizeof buffer - stream.avail_out);
  }
  EXPECT_EQ(result, Z_STREAM_END) << "not one whole gzip stream";
  EXPECT_EQ(stream.avail_in, 0u) << "bytes after the gzip stream";
  inflateEnd(&stream);
  return plain;
}

// The envelope as the sink makes it from what the server parsed: a body that
// is exactly this is the uncompressed envelope, byte for byte.
std::string EnvelopeText(const Json::Value& envelope) {
  std::string text = "{\"host\":" + zorvcache::CompactJson(envelope["host"]) +
                     ",\"sent_time\":" + std::to_string(envelope["sent_time"].asUInt64()) +
                     ",\"records\":[";
  for (Json::ArrayIndex i = 0; i < envelope["records"].size(); ++i) {
    if (i > 0) text += ',';
    text += zorvcache::CompactJson(envelope["records"][i]);
  }
  return text + "]}";
}

}  // namespace

// What the compressor makes is one gzip stream of exactly its input, also
// when one compressor makes many.
TEST_F(HttpSinkTest, GzipCompressorMakesOneStreamOfExactlyItsInput) {
  zorvcache::GzipCompressor compressor;
  std::string envelope = "{\"host\":\"h\",\"sent_time\":1,\"records\":[";
  for (int i = 0; i < 100; ++i) {
    if (i > 0) envelope += ',';
    envelope += zorvcache::CompactJson(EncryptedRecord("net", "m" + std::to_string(i), "up"));
  }
  envelope += "]}";
  for (const std::string& text : {envelope, std::string(), envelope.substr(0, 1000), envelope}) {
    const std::string compressed = compressor.Compress(text);
    EXPECT_EQ(Gunzip(compressed), text);
    if (text.size() > 100) {
      EXPECT_LT(compressed.size(), text.size());
    }
  }
}

// gzip bodies are the envelope exactly; a server that answers 415 to one gets
// that batch again, and every later one, uncompressed.
TEST_F(HttpSinkTest, GzipBodiesAreTheEnvelopeAndA415ServerGetsThemPlain) {
  for (const bool refuses : {false, true}) {
    SCOPED_TRACE(refuses ? "415" : "takes gzip");
    ClearCallbacks();
    TestHttpServer server(&Certificates().server);
    if (refuses) server.Script({ScriptedAnswer(415)});
    HttpSinkOptions options = Options(server, true);
    options.compress = true;
    HttpSink sink(options, Callbacks());
    const std::vector<Json::Value> emitted{EncryptedRecord("net", "links", "eth0 up 1000Mb/s"),
                                           EncryptedRecord("storage", "disks", "sda 512G")};
    for (const Json::Value& record : emitted) sink.Emit(record);
    ASSERT_TRUE(sink.Flush(kPatience)) << AllLines();
    sink.Emit(EncryptedRecord("net", "links", "eth0 down"));
    ASSERT_TRUE(sink.Flush(kPatience)) << AllLines();
    sink.Stop();
    const std::vector<ReceivedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), refuses ? 3u : 2u);
    // The server has decompressed each gzip body with zlib.
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const bool gzip = !refuses || i == 0;
      EXPECT_EQ(requests[i].content_encoding, gzip ? "gzip" : "") << "request " << i;
      EXPECT_EQ(requests[i].body, EnvelopeText(ParseJson(requests[i].body))) << "request " << i;
      bodies.push_back(RecordsOf(ParseJson(requests[i].body)).toStyledString());
    }
    const std::size_t first_delivered = refuses ? 1 : 0;
    Json::Value expected(Json::arrayValue);
    for (const Json::Value& record : emitted) expected.append(record);
    EXPECT_EQ(bodies[first_delivered], expected.toStyledString());
    if (refuses) {
      EXPECT_EQ(bodies[0], bodies[1]) << "the refused batch goes again whole";
    }
    EXPECT_EQ(Decrypted(requests.back()),
              (std::map<std::string, std::string>{{"net/links", "eth0 down"}}));
    EXPECT_EQ(CountLines("answers HTTP 415 to gzip-compressed bodies"), refuses ? 1u : 0u)
        << AllLines();
    EXPECT_EQ(Dropped().size(), 0u);
  }
}
