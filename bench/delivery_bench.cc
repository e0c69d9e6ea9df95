// SPDX-License-Identifier: Apache-2.0
// Delivery of records to a local server through the HTTP sink: records per
// second and the sink's CPU time per record, for requests of 1, 10 and 100
// records, over HTTP and HTTPS. Prints Markdown table rows.
//
//   delivery_bench [--records N]   (default 20000; requests of one record
//                                   send at most 1,000, of ten 10,000)
//   delivery_bench --gzip ROUNDS   (the example collectors' records, 1,000
//                                   collectors, over HTTPS: CPU per record
//                                   with --compress gzip and without, in
//                                   alternating rounds, medians and ratio;
//                                   bytes of the body with and without; new
//                                   connections (TLS handshakes) for requests
//                                   a second apart; deflate alone on that
//                                   body, per record, libdeflate's and
//                                   zlib's at a few settings)
//
// The server (cpp-httplib, answering 200 to every post) runs in a child
// process, so the CPU time measured is the sink's alone: Emit of N records of
// distinct collectors (about 200 bytes of output each, encrypted), then Flush
// until every record is delivered.
#include <fcntl.h>
#include <httplib.h>
#include <libdeflate.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "sinks/gzip.h"
#include "sinks/http_sink.h"
#include "support/certificates.h"

using zorvbench::Fail;

namespace {

constexpr std::size_t kOutputBytes = 200;
constexpr auto kFlushPatience = std::chrono::minutes(5);

// Where the server child writes a byte for each TLS handshake it completes;
// -1: nowhere.
int handshake_pipe = -1;

void CountHandshake(const SSL*, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0 && handshake_pipe >= 0) {
    const char byte = 'h';
    if (write(handshake_pipe, &byte, 1) != 1) _exit(1);
  }
}

// The server child: prints its port on `port_pipe` and serves until killed.
[[noreturn]] void Serve(int port_pipe, const zorvtest::CertifiedKey* identity) {
  std::unique_ptr<httplib::Server> server;
  if (identity != nullptr) {
    auto tls =
        std::make_unique<httplib::SSLServer>(identity->certificate.get(), identity->key.get());
    SSL_CTX_set_info_callback(tls->ssl_context(), CountHandshake);
    server = std::move(tls);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  server->set_keep_alive_max_count(100000);
  server->set_keep_alive_timeout(60);
  server->set_tcp_nodelay(true);
  server->Post(".*", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("{}", "application/json");
  });
  const int port = server->bind_to_any_port("127.0.0.1");
  if (port <= 0 || write(port_pipe, &port, sizeof port) != sizeof port) _exit(1);
  close(port_pipe);
  server->listen_after_bind();
  _exit(0);
}

struct ServerChild {
  pid_t pid = -1;
  int port = 0;
  ~ServerChild() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Started before this process has any thread, so the child may run one.
void StartServer(ServerChild& child, const zorvtest::CertifiedKey* identity) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) Fail("pipe");
  child.pid = fork();
  if (child.pid < 0) Fail("fork");
  if (child.pid == 0) {
    close(fds[0]);
    Serve(fds[1], identity);
  }
  close(fds[1]);
  if (read(fds[0], &child.port, sizeof child.port) != sizeof child.port) Fail("server start");
  close(fds[0]);
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Json::Value Record(std::size_t index) {
  std::string text(kOutputBytes, 'x');
  text.replace(0, 20, std::to_string(index));
  std::vector<char> buffer(TOLRACryptSzEncryptBound(text.size()));
  if (TOLRACryptSzEncrypt(text.c_str(), buffer.data(), buffer.size()) <= 0) Fail("encryption");
  Json::Value record;
  record["data"].append(buffer.data());
  record["group_name"] = "bench";
  record["module_name"] = "collector" + std::to_string(index);
  record["collect_time"] = static_cast<Json::UInt64>(std::time(nullptr));
  return record;
}

void Measure(const char* scheme, int port, const std::string& ca_file, std::size_t batch,
             const std::vector<Json::Value>& records) {
  zorvcache::HttpSinkOptions options;
  options.url = std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/ingest";
  options.host_id = "bench";
  options.ca_file = ca_file;
  options.max_batch_records = batch;
  // Every record waits until the flush, which sends full requests back to back.
  options.timings.gather_delay = std::chrono::hours(1);
  zorvcache::SinkCallbacks callbacks;
  callbacks.log_error = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  zorvcache::HttpSink sink(options, callbacks);
  const double cpu_before = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (const Json::Value& record : records) sink.Emit(record);
  if (!sink.Flush(std::chrono::duration_cast<std::chrono::milliseconds>(kFlushPatience))) {
    Fail("records not delivered");
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu_before;
  const double count = static_cast<double>(records.size());
  std::printf("| %s | %zu | %zu | %.0f | %.0f | %.0f | %.1f |\n", scheme, batch, records.size(),
              wall * 1e3, count / wall, count / batch / wall, cpu / count * 1e6);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The records of the example collectors (examples/collectors), cycled over
// `collectors` collectors, each encrypted as the agent sends it.
std::vector<Json::Value> ExampleRecords(std::size_t collectors) {
  const char* const names[] = {"cpu",    "disks",   "filesystems", "load",
                               "memory", "network", "uptime"};
  std::vector<std::string> outputs;
  for (const char* name : names) {
    const std::string command =
        std::string("sh " ZORV_SOURCE_DIR "/examples/collectors/") + name + ".sh 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) Fail("popen");
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    pclose(pipe);
    outputs.push_back(output);
  }
  std::vector<Json::Value> records;
  for (std::size_t i = 0; i < collectors; ++i) {
    // Each host's and collector's output differs; the same text would
    // encrypt to the same bytes (AES-SIV is deterministic) and compress away.
    const std::string text = "collector " + std::to_string(i) + "\n" + outputs[i % outputs.size()];
    std::vector<char> buffer(TOLRACryptSzEncryptBound(text.size()));
    if (TOLRACryptSzEncrypt(text.c_str(), buffer.data(), buffer.size()) <= 0) Fail("encryption");
    Json::Value record;
    record["data"].append(buffer.data());
    record["group_name"] = "basic";
    record["module_name"] = std::string(names[i % outputs.size()]) + std::to_string(i);
    record["collect_time"] = static_cast<Json::UInt64>(std::time(nullptr));
    records.push_back(record);
  }
  return records;
}

// CPU seconds of the sink per delivered record: one request of all `records`.
double CpuPerRecord(int port, const std::string& ca_file, bool gzip,
                    const std::vector<Json::Value>& records) {
  zorvcache::HttpSinkOptions options;
  options.url = "https://127.0.0.1:" + std::to_string(port) + "/ingest";
  options.host_id = "bench";
  options.ca_file = ca_file;
  options.compress = gzip;
  options.timings.gather_delay = std::chrono::hours(1);
  zorvcache::SinkCallbacks callbacks;
  callbacks.log_error = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  zorvcache::HttpSink sink(options, callbacks);
  const double cpu_before = CpuSeconds();
  for (const Json::Value& record : records) sink.Emit(record);
  if (!sink.Flush(std::chrono::duration_cast<std::chrono::milliseconds>(kFlushPatience))) {
    Fail("records not delivered");
  }
  return (CpuSeconds() - cpu_before) / static_cast<double>(records.size());
}

// New connections, each a TLS handshake, for `requests` requests `gap` apart
// from one sink at the production timings.
std::size_t Handshakes(int port, const std::string& ca_file, int counter, std::size_t requests,
                       std::chrono::milliseconds gap) {
  char byte;
  while (read(counter, &byte, 1) == 1) {
  }
  zorvcache::HttpSinkOptions options;
  options.url = "https://127.0.0.1:" + std::to_string(port) + "/ingest";
  options.host_id = "bench";
  options.ca_file = ca_file;
  zorvcache::SinkCallbacks callbacks;
  zorvcache::HttpSink sink(options, callbacks);
  const std::vector<Json::Value> records = ExampleRecords(1);
  for (std::size_t i = 0; i < requests; ++i) {
    sink.Emit(records[0]);
    if (!sink.Flush(std::chrono::seconds(30))) Fail("records not delivered");
    std::this_thread::sleep_for(gap);
  }
  sink.Stop();
  std::size_t count = 0;
  while (read(counter, &byte, 1) == 1) ++count;
  return count;
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Deflate alone on `body`: libdeflate at the sink's level and the next two,
// zlib's level 1 with the window the sink had and its earlier one, and the
// cheapest zlib has (no matching at all), all in alternating rounds. Prints
// thread CPU per record (medians) and the compressed size.
void DeflateAlone(const std::string& body, std::size_t records) {
  struct ZlibSetting {
    const char* name;
    int window_bits;
    int strategy;
  };
  constexpr int kGzipWrapper = 16;
  constexpr int kDeflateRounds = 41;
  const ZlibSetting zlib_settings[] = {
      {"zlib level 1, 32 KiB window", 15, Z_DEFAULT_STRATEGY},
      {"zlib level 1, 4 KiB window", 12, Z_DEFAULT_STRATEGY},
      {"zlib Huffman coding only, no matching", 15, Z_HUFFMAN_ONLY},
  };
  const int libdeflate_levels[] = {zorvcache::GzipCompressor::kDefaultLevel, 2, 3};
  constexpr std::size_t kZlib = sizeof zlib_settings / sizeof zlib_settings[0];
  constexpr std::size_t kLibdeflate = sizeof libdeflate_levels / sizeof libdeflate_levels[0];
  constexpr std::size_t kSettings = kLibdeflate + kZlib;
  std::vector<double> cpu[kSettings];
  std::size_t sizes[kSettings] = {};
  // One compressor or stream each, used again for every body as the sink's is.
  std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)>
      compressors[kLibdeflate] = {{nullptr, libdeflate_free_compressor},
                                  {nullptr, libdeflate_free_compressor},
                                  {nullptr, libdeflate_free_compressor}};
  for (std::size_t i = 0; i < kLibdeflate; ++i) {
    compressors[i].reset(libdeflate_alloc_compressor(libdeflate_levels[i]));
    if (compressors[i] == nullptr) Fail("libdeflate_alloc_compressor");
  }
  z_stream streams[kZlib] = {};
  for (std::size_t i = 0; i < kZlib; ++i) {
    if (deflateInit2(&streams[i], 1, Z_DEFLATED, zlib_settings[i].window_bits + kGzipWrapper, 8,
                     zlib_settings[i].strategy) != Z_OK) {
      Fail("deflateInit2");
    }
  }
  std::string out(std::max<std::size_t>(deflateBound(&streams[0], body.size()),
                                        libdeflate_gzip_compress_bound(nullptr, body.size())),
                  '\0');
  for (int round = 0; round < kDeflateRounds; ++round) {
    for (std::size_t i = 0; i < kLibdeflate; ++i) {
      const double before = ThreadCpuSeconds();
      const std::size_t size = libdeflate_gzip_compress(compressors[i].get(), body.data(),
                                                        body.size(), &out[0], out.size());
      cpu[i].push_back((ThreadCpuSeconds() - before) / static_cast<double>(records));
      if (size == 0) Fail("libdeflate_gzip_compress");
      sizes[i] = size;
    }
    for (std::size_t i = 0; i < kZlib; ++i) {
      z_stream& stream = streams[i];
      if (deflateReset(&stream) != Z_OK) Fail("deflateReset");
      const double before = ThreadCpuSeconds();
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
      stream.avail_in = static_cast<uInt>(body.size());
      stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
      stream.avail_out = static_cast<uInt>(out.size());
      if (deflate(&stream, Z_FINISH) != Z_STREAM_END) Fail("deflate");
      cpu[kLibdeflate + i].push_back((ThreadCpuSeconds() - before) / static_cast<double>(records));
      sizes[kLibdeflate + i] = stream.total_out;
    }
  }
  for (z_stream& stream : streams) deflateEnd(&stream);
  for (std::size_t i = 0; i < kSettings; ++i) {
    char name[64];
    if (i < kLibdeflate) {
      std::snprintf(name, sizeof name, "libdeflate level %d%s", libdeflate_levels[i],
                    i == 0 ? " (the sink's)" : "");
    } else {
      std::snprintf(name, sizeof name, "%s", zlib_settings[i - kLibdeflate].name);
    }
    std::printf("| deflate alone, %s (median of %d) | %.2f us per record, ratio %.3f |\n", name,
                kDeflateRounds, Median(cpu[i]) * 1e6,
                static_cast<double>(sizes[i]) / static_cast<double>(body.size()));
  }
}

int CompareGzip(int rounds) {
  zorvbench::Workspace workspace;
  char dir_pattern[] = "/tmp/delivery_bench.XXXXXX";
  if (mkdtemp(dir_pattern) == nullptr) Fail("mkdtemp");
  const std::string dir = dir_pattern;
  const zorvtest::TestCertificates certificates = zorvtest::MakeTestCertificates(dir);
  int counter[2];
  if (pipe2(counter, O_CLOEXEC | O_NONBLOCK) != 0) Fail("pipe");
  handshake_pipe = counter[1];
  ServerChild server;
  StartServer(server, &certificates.server);
  close(counter[1]);
  handshake_pipe = -1;

  const std::vector<Json::Value> records = ExampleRecords(1000);
  std::vector<double> plain, gzip;
  for (int round = 0; round < rounds; ++round) {
    // Alternating which goes first, so that neither always has the warmer cache.
    for (const bool compress : {round % 2 == 0, round % 2 != 0}) {
      (compress ? gzip : plain)
          .push_back(CpuPerRecord(server.port, certificates.ca_file, compress, records));
    }
  }
  std::string body = "{\"host\":\"bench\",\"sent_time\":1700000000,\"records\":[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) body += ',';
    body += zorvcache::CompactJson(records[i]);
  }
  body += "]}";
  const std::size_t compressed = zorvcache::GzipCompressor().Compress(body).size();
  std::printf("| CPU per record, plain (median of %d) | %.2f us |\n", rounds, Median(plain) * 1e6);
  std::printf("| CPU per record, gzip (median of %d) | %.2f us |\n", rounds, Median(gzip) * 1e6);
  std::printf("| CPU ratio gzip / plain | %.3f |\n", Median(gzip) / Median(plain));
  std::printf("| body bytes, plain / gzip | %zu / %zu |\n", body.size(), compressed);
  std::printf("| bytes on the wire ratio gzip / plain | %.3f |\n",
              static_cast<double>(compressed) / static_cast<double>(body.size()));
  DeflateAlone(body, records.size());
  constexpr std::size_t kRequests = 10;
  std::printf("| TLS handshakes for %zu requests 1 s apart | %zu |\n", kRequests,
              Handshakes(server.port, certificates.ca_file, counter[0], kRequests,
                         std::chrono::seconds(1)));
  close(counter[0]);
  unlink(certificates.ca_file.c_str());
  unlink(certificates.other_ca_file.c_str());
  rmdir(dir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--gzip") return CompareGzip(std::atoi(argv[2]));
  std::size_t count = 20000;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--records" && i + 1 < argc) {
      count = std::strtoul(argv[++i], nullptr, 10);
    } else {
      Fail("usage: delivery_bench [--records N]");
    }
  }
  zorvbench::Workspace workspace;
  char dir_pattern[] = "/tmp/delivery_bench.XXXXXX";
  if (mkdtemp(dir_pattern) == nullptr) Fail("mkdtemp");
  const std::string dir = dir_pattern;
  const zorvtest::TestCertificates certificates = zorvtest::MakeTestCertificates(dir);
  ServerChild http_server;
  ServerChild https_server;
  StartServer(http_server, nullptr);
  StartServer(https_server, &certificates.server);

  std::vector<Json::Value> records;
  records.reserve(count);
  for (std::size_t i = 0; i < count; ++i) records.push_back(Record(i));
  for (const std::size_t batch : {1, 10, 100}) {
    // A thousand requests at most, so that single records do not take long.
    const std::vector<Json::Value> sent(records.begin(),
                                        records.begin() + std::min(count, batch * 1000));
    Measure("http", http_server.port, "", batch, sent);
    Measure("https", https_server.port, certificates.ca_file, batch, sent);
  }
  unlink(certificates.ca_file.c_str());
  unlink(certificates.other_ca_file.c_str());
  rmdir(dir.c_str());
  return 0;
}
