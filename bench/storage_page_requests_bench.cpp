// bench_storage_page_requests — the storage acceptance's requests through
// the page beside the same requests sent bare, measured alternately in one
// run against the real service (goal: at most 1.5x). Through the page each
// request is one asynchronous page function (the window's main loop, the
// web process's fetch, the answer read and parsed in the page and handed
// back); bare, one cpp-httplib POST on a kept connection. Both send the same
// bodies to the same routes and get the same statuses.
//
// Two measurements: five trivial routes (a storage plan, a missing file's
// descriptor, an inbox item of no run, its dismissal), and the whole
// acceptance (`check_storage_preservation`, nineteen requests with three
// exports of a 180,000-character workflow, the finalisation and both
// corruption cases) run in turns with its page requests sent through the
// page and sent bare, its own folders cleared between turns. The second
// prints the acceptance's time and the time spent in its requests alone.
// Runs on a display:
//   xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bench_storage_page_requests
//
// Usage: bench_storage_page_requests [rounds]   (default 15)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "desktop/owned_window_pointer.hpp"
#include "desktop/window/desktop_window.hpp"
#include "desktop/window/main_context.hpp"
#include "qualification/launch_probe_context.hpp"
#include "qualification/storage_preservation_check.hpp"
#include "service_bench_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tessary;
using core::Json;

namespace fs = std::filesystem;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The acceptance's requests that need no earlier answer: storage plans, the
// descriptor of a file that is not there, an inbox item of no run.
std::vector<std::pair<std::string, Json>> requests() {
  const Json plan = {{"categories", {"unused_images"}}, {"age_days", 0}};
  const Json specs = {{"result", {{"path", "/nonexistent/qualification-storage/synthetic.jpg"}}},
                      {"metadata_only", true}};
  const Json item = {{"account_id", "packaged-fixture"},
                     {"run_id", "qualification-storage-run"},
                     {"workflow_id", "qualification-storage"},
                     {"node_id", "qualification-export"},
                     {"operation_id", "synthetic"},
                     {"settled_credits", "7"},
                     {"entries", Json::array()}};
  return {{"/api/storage/plan", plan},
          {"/api/image/specs", specs},
          {"/api/kiv-account/managed/delivery-inbox", item},
          {"/api/kiv-account/managed/delivery-inbox/qualification-storage-run/dismiss-queue",
           {{"account_id", "packaged-fixture"}}},
          {"/api/storage/plan", plan}};
}

// Removes what one acceptance made, so the next turn starts as the first.
void clear_acceptance(const fs::path& mode_folder, const fs::path& images) {
  fs::remove_all(images / "qualification-storage");
  fs::remove_all(mode_folder / "qualification-storage-retained");
  fs::remove_all(mode_folder / "qualification-storage-index");
  fs::remove_all(mode_folder / "Exports");
}

// A PagePost that adds the time of every request to `spent`.
qualification::PagePost timed(qualification::PagePost post, double& spent) {
  return [post = std::move(post), &spent](std::string_view path, const Json& body, Clock::time_point until) {
    const auto start = Clock::now();
    qualification::PageAnswer answer = post(path, body, until);
    spent += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return answer;
  };
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  if (!desktop::open_display()) {
    std::fprintf(stderr, "bench_storage_page_requests needs a display (run it under xvfb-run)\n");
    return 2;
  }
  // A connected qualification profile, served as a launch serves it.
  const fs::path profile_root = bench::bench_root() / ("tessary-storage-acceptance-" + std::to_string(::getpid()));
  fs::remove_all(profile_root);
  const auto context =
      qualification::packaged_launch_context("ui-connected", profile_root,
                                             {{"HOME", (profile_root / "home").string()},
                                              {"XDG_DATA_HOME", (profile_root / "home" / "data").string()},
                                              {"XDG_CACHE_HOME", (profile_root / "home" / "cache").string()}});
  bench::BenchService service("storage-page-requests", {}, {}, {}, [&](server::AppOptions& options) {
    options.data_root.reset();
    options.locations_file = context->record->pointer;
    options.account_secret_store = context->replacements.secret_store;
    options.account_http_client = context->replacements.account_client;
    options.legacy_scaffold_source = context->replacements.legacy_source;
  });
  const std::string origin = "http://127.0.0.1:" + std::to_string(service.port());
  auto window = desktop::open_desktop_window({.url = origin + "/api/session/ready",
                                              .trusted_origin = origin,
                                              .width = 1200,
                                              .height = 800,
                                              .maximized = false},
                                             {}, desktop::PageBridge{});
  desktop::OwnedWindowPointer page(*window);
  const auto sent = requests();
  const int acceptance_rounds = std::max(3, rounds / 3);
  std::vector<double> acceptance_page;
  std::vector<double> acceptance_bare;
  std::vector<double> requests_page;
  std::vector<double> requests_bare;
  std::vector<double> empty_calls;
  std::vector<int> statuses;
  std::vector<double> through_page;
  std::vector<double> bare;
  int failures = 0;
  std::thread bench([&] {
    const std::string loaded = "document.readyState === 'complete' && location.origin === '" + origin + "'";
    const auto loaded_by = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < loaded_by) {
      try {
        if (page.evaluate(loaded, Clock::now() + std::chrono::seconds(5)) == true) break;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    httplib::Client client("127.0.0.1", service.port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    client.set_read_timeout(60);
    const httplib::Headers headers = {{"Origin", origin}};
    for (const auto& [path, body] : sent) {
      const auto answer = client.Post(path, headers, body.dump(), "application/json");
      statuses.push_back(answer ? answer->status : 0);
    }
    const qualification::PagePost post = qualification::page_post_through(
        [&](const std::string& function_body, const Json& arguments, Clock::time_point until) {
          return page.evaluate_async(function_body, arguments, until);
        });
    for (int round = 0; round < rounds + 1; ++round) {
      auto start = Clock::now();
      for (const auto& [path, body] : sent) {
        const auto answer = client.Post(path, headers, body.dump(), "application/json");
        if (!answer) ++failures;
        if (answer) (void)Json::parse(answer->body, nullptr, false);
      }
      const double bare_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      start = Clock::now();
      for (std::size_t index = 0; index < sent.size(); ++index) {
        try {
          qualification::storage_api(post, sent[index].first, sent[index].second,
                                     Clock::now() + std::chrono::seconds(60), statuses[index]);
        } catch (const std::exception& error) {
          std::fprintf(stderr, "%s: %s\n", sent[index].first.c_str(), error.what());
          ++failures;
        }
      }
      const double page_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (round == 0) continue;  // warms the connection and the page
      bare.push_back(bare_ms);
      through_page.push_back(page_ms);
    }
    // What one page function costs without any request: the fixed part of
    // each page request that no change to the request script can remove.
    for (int call = 0; call < 5 * rounds; ++call) {
      const auto start = Clock::now();
      if (page.evaluate_async("return {ok: true};", Json::object(), Clock::now() + std::chrono::seconds(60)).size() !=
          1) {
        ++failures;
      }
      empty_calls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    // The whole acceptance, in turns.
    const qualification::PagePost bare_post = [&](std::string_view path, const Json& body, Clock::time_point) {
      const auto answer = client.Post(std::string(path), headers, body.dump(), "application/json");
      if (!answer) throw std::runtime_error("no answer");
      return qualification::PageAnswer{answer->status, Json::parse(answer->body)};
    };
    const qualification::StorageCheckServices stores = qualification::storage_check_services_of(service.app().state());
    const fs::path mode_folder = context->record->root;
    for (int round = 0; round < acceptance_rounds + 1; ++round) {
      for (const bool through : {false, true}) {
        clear_acceptance(mode_folder, stores.paths.images);
        double spent = 0;
        const auto start = Clock::now();
        try {
          qualification::check_storage_preservation(timed(through ? post : bare_post, spent), stores, *context->record,
                                                    Clock::now() + std::chrono::minutes(5));
        } catch (const std::exception& error) {
          std::fprintf(stderr, "acceptance (%s): %s\n", through ? "page" : "bare", error.what());
          ++failures;
        }
        const double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (round == 0) continue;
        (through ? acceptance_page : acceptance_bare).push_back(total);
        (through ? requests_page : requests_bare).push_back(spent);
      }
    }
    desktop::MainContextDispatcher::post([] { desktop::stop_window_loop(); });
  });
  desktop::run_window_loop();
  bench.join();
  window.reset();
  if (failures > 0 || bare.empty()) return 1;
  std::printf("statuses:");
  for (const int status : statuses) std::printf(" %d", status);
  std::printf("\nanchor, %zu requests sent bare: median %.2f ms\n", sent.size(), median(bare));
  std::printf("the same through the page:   median %.2f ms\n", median(through_page));
  std::printf("ratio page / bare: %.3f (goal: at most 1.5)\n", median(through_page) / median(bare));
  std::printf("one page function without a request: median %.2f ms\n", median(empty_calls));
  std::printf("\nthe whole acceptance, requests sent bare (anchor): median %.1f ms, of which requests %.1f ms\n",
              median(acceptance_bare), median(requests_bare));
  std::printf("the whole acceptance through the page:          median %.1f ms, of which requests %.1f ms\n",
              median(acceptance_page), median(requests_page));
  std::printf("ratio page / bare: acceptance %.3f, its requests %.3f (goal: at most 1.5)\n",
              median(acceptance_page) / median(acceptance_bare), median(requests_page) / median(requests_bare));
  fs::remove_all(profile_root);
  return 0;
}
