/*
 * Checks how a job's progress is turned into records that outside observers may see. Each call
 * builds one record from the job, the moment's details and a diagnostic contract, and also updates
 * the job, so provider facts, artifact digests and the failure diagnostic carry from one call to
 * the next and the order of calls matters. Identities appear as SHA-256 digests, and free text
 * such as prompts or messages must stay out; several tests search the whole record for a planted
 * word. The last test covers handing a record to an observer that may throw.
 */
#include "jobs/job_observation.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "support/report_contract_fixture.hpp"

namespace tessary::jobs {
namespace {

using core::Json;

// Built on first use and then shared, so every test judges its records by the same contract.
const diagnostics::DiagnosticContract& contract() {
  static const diagnostics::DiagnosticContract value = diagnostics::testing::test_contract();
  return value;
}

constexpr const char* OCCURRENCE = "0f8fad5b-d9cb-469f-a165-70867728950e";
// In seconds, while durations are reported in milliseconds: a record at CREATED + 2.5 has a
// duration of 2500.
constexpr double CREATED = 1'790'000'000.0;

ObservedJob job_with(Json payload = Json::object()) {
  ObservedJob job;
  job.job_id = "0123456789abcdef0123456789abcdef";
  job.lane = "general";
  job.payload = std::move(payload);
  job.created_at = CREATED;
  return job;
}

// The job is taken by reference because building a record changes it. The moment holds only a
// pointer to the details, so they must outlive the call; a temporary passed as an argument does.
// The status defaults to running even for failure events.
Json observe(ObservedJob& job, std::string_view name, const Json& details, bool terminal = false,
             double time = CREATED + 1.0, std::string_view status = "running") {
  return build_job_observation(job, ObservationMoment{name, time, status, &details, terminal}, contract());
}

// A string with the length of a SHA-256 hex digest. Upper-case letters are used where a test wants
// to see digests lowered to one spelling.
std::string digest_of(char c) { return std::string(64, c); }

TEST(ObservationRules, SafeTokensProvidersAndReferences) {
  EXPECT_EQ(safe_token(Json("run")), "run");
  EXPECT_EQ(safe_token(Json("a.b_c-1")), "a.b_c-1");
  // Refused are a space, a leading underscore, an empty string, 129 characters, a number and a
  // letter outside ASCII. The limit itself, 128, is accepted just below.
  for (const Json& bad :
       {Json("two words"), Json("_lead"), Json(""), Json(std::string(129, 'a')), Json(5), Json("caf\xc3\xa9")}) {
    EXPECT_FALSE(safe_token(bad).has_value()) << core::to_compact_json(bad);
  }
  EXPECT_EQ(safe_token(Json(std::string(128, 'a'))), std::string(128, 'a'));

  EXPECT_EQ(safe_provider(Json("OpenAI")), "OpenAI");
  // The match is exact, case included: a well-formed token that is not a known name becomes
  // External, while text that is no token gives nothing at all.
  EXPECT_EQ(safe_provider(Json("openai")), "External");
  EXPECT_FALSE(safe_provider(Json("Open AI")).has_value());

  EXPECT_EQ(opaque_reference(Json("node-1")), core::sha256_hex("node-1"));
  EXPECT_FALSE(opaque_reference(Json("")).has_value());
  EXPECT_FALSE(opaque_reference(Json(1)).has_value());
  // The length limit applies to the input, since the digest always has 64 characters: 4096 is
  // accepted and 4097 is not.
  EXPECT_TRUE(opaque_reference(Json(std::string(4096, 'x'))).has_value());
  EXPECT_FALSE(opaque_reference(Json(std::string(4097, 'x'))).has_value());
}

TEST(ObservationRules, ArtifactDigestsFollowNamedEntriesOnly) {
  const std::string d1 = digest_of('A');
  const std::string d2 = digest_of('B');
  // Only the entries named content_sha256 and artifact_ids count, so the digests under path and
  // other are ignored. Nested lists are searched, the short string is dropped, and d1 appears
  // twice but is reported once, in lower case.
  const Json result = {{"images", {{{"content_sha256", d1}, {"path", digest_of('c')}}}},
                       {"artifact_ids", {d1, {d2, "short"}}},
                       {"other", digest_of('d')}};
  EXPECT_EQ(artifact_digests(result), (std::vector<std::string>{digest_of('a'), digest_of('b')}));

  // A map below a named entry is judged by its own entries.
  const Json nested = {{"artifact_ids", {{{"unnamed", digest_of('e')}, {"artifact_sha256", digest_of('f')}}}}};
  EXPECT_EQ(artifact_digests(nested), (std::vector<std::string>{digest_of('f')}));

  Json many = Json::array();
  // Forty different digests go in, so the 32 that come out show a cap and not the removal of
  // duplicates.
  for (int i = 0; i < 40; ++i) {
    std::string digest = core::sha256_hex(std::to_string(i));
    many.push_back(digest);
  }
  EXPECT_EQ(artifact_digests(Json{{"artifact_ids", many}}).size(), 32u);

  std::vector<std::string> ids = {digest_of('a')};
  // Merging appends only what is new and keeps the existing order, so the shared first digest is
  // not repeated.
  merge_artifact_ids(ids, {digest_of('a'), digest_of('b')});
  EXPECT_EQ(ids, (std::vector<std::string>{digest_of('a'), digest_of('b')}));
}

TEST(ObservationRecord, FixedAndPayloadKeysInOrderWithoutContent) {
  // The empty stop_at must not hide target_node_id, which then supplies target_ref. The planted
  // word sits in the graph's nodes and in the prompt, neither of which may be copied.
  ObservedJob job = job_with({{"kind", "run"},
                              {"request_id", "0123456789abcdef0123456789abcdef"},
                              {"graph", {{"id", "workflow-7"}, {"nodes", "secret"}}},
                              {"stop_at", ""},
                              {"target_node_id", "node-9"},
                              {"prompt", "a secret cat"}});
  job.spend_usd = 0.1234565;
  const Json record = observe(job, "queued", Json::object(), false, CREATED, "queued");
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  // The comparison covers the order too: the fixed keys come first, then those drawn from the job
  // and its payload.
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "job_id", "status", "created_at", "updated_at", "spend_usd",
                                            "paid_submitted", "artifact_count", "kind", "lane", "request_id",
                                            "graph_ref", "target_ref"}));
  // Spend is given to six decimals; 0.1234565 comes out as 0.123456, not 0.123457.
  EXPECT_EQ(record["spend_usd"], 0.123456);
  EXPECT_EQ(record["graph_ref"], core::sha256_hex("workflow-7"));
  EXPECT_EQ(record["target_ref"], core::sha256_hex("node-9"));
  EXPECT_EQ(core::to_compact_json(record).find("secret"), std::string::npos);

  // Each value here has the wrong form: a kind with a space, an identifier one character too long
  // and a graph that is no map. Such a key is left out, not set to null.
  ObservedJob odd = job_with({{"kind", "run now"}, {"request_id", std::string(129, 'a')}, {"graph", "id"}});
  const Json plain = observe(odd, "queued", Json::object());
  for (const char* key : {"kind", "request_id", "graph_ref", "target_ref"}) EXPECT_FALSE(plain.contains(key)) << key;
}

TEST(ObservationRecord, ProviderFactsAreCheckedAndSticky) {
  ObservedJob job = job_with();
  observe(job, "provider_submitted",
          {{"provider", "Acme"},
           {"provider_request_id", "req-1"},
           {"provider_duration_ms", 1234.56789},
           {"http_status", 200}});
  // This call passes no details, so everything checked next was remembered in the job by the call
  // before. 1234.56789 is kept to three decimals.
  const Json later = observe(job, "spend", Json::object());
  EXPECT_EQ(later["provider"], "External");
  EXPECT_EQ(later["provider_ref"], core::sha256_hex("req-1"));
  EXPECT_EQ(later["provider_duration_ms"], 1234.568);
  EXPECT_EQ(later["http_status"], 200);

  // A rejected value must not erase an accepted one. The duration is one millisecond over thirty
  // days, 600 is above the HTTP status range, and the provider is no token; an unknown outcome has
  // no earlier value to fall back on and stays absent.
  const Json ignored = observe(job, "provider_completed",
                               {{"provider", "Open AI"},
                                {"provider_outcome", "maybe"},
                                {"provider_duration_ms", 2'592'000'001.0},
                                {"http_status", 600}});
  EXPECT_EQ(ignored["provider"], "External");
  EXPECT_FALSE(ignored.contains("provider_outcome"));
  EXPECT_EQ(ignored["provider_duration_ms"], 1234.568);
  EXPECT_EQ(ignored["http_status"], 200);

  // A boolean must not pass as the number 1, nor a numeric string as a number. The status 99 is
  // just below the valid range.
  for (const Json& duration : {Json(-1.0), Json(true), Json("5")}) {
    observe(job, "provider_completed", {{"provider_duration_ms", duration}, {"http_status", 99}});
  }
  const Json final_record = observe(job, "provider_completed", {{"provider_outcome", "completed"}});
  EXPECT_EQ(final_record["provider_duration_ms"], 1234.568);
  EXPECT_EQ(final_record["http_status"], 200);
  EXPECT_EQ(final_record["provider_outcome"], "completed");
}

TEST(ObservationRecord, ItemFailureWithoutCausesGetsOneFromItsType) {
  ObservedJob job = job_with();
  // No diagnostic context is passed, so a single cause is made from error_type, and the record's
  // code is that cause's code. The operation comes from node_type.
  const Json record = observe(job, "item_failed",
                              {{"diagnostic_occurrence_id", OCCURRENCE},
                               {"error_type", "ValueError"},
                               {"node_type", "text_to_image"},
                               {"node_id", "n1"},
                               {"item_index", 2},
                               {"message", "secret"}});
  EXPECT_EQ(record["diagnostic_occurrence_id"], OCCURRENCE);
  EXPECT_EQ(record["operation"], "text_to_image");
  EXPECT_TRUE(record["model"].is_null());
  EXPECT_EQ(record["code"], "unexpected_error");
  EXPECT_EQ(record["diagnostic_context"],
            (Json{{"causes", {{{"type", "ValueError"}, {"code", "unexpected_error"}}}}, {"frames", Json::array()}}));
  // The job keeps the plain node id and item index for its own diagnostic, beside the public
  // record.
  EXPECT_EQ(job.failure_diagnostic["diagnostic_node_id"], "n1");
  EXPECT_EQ(job.failure_diagnostic["diagnostic_item_index"], 2);
  EXPECT_EQ(core::to_compact_json(record).find("secret"), std::string::npos);

  // A type the contract does not list leaves the causes empty.
  ObservedJob other = job_with();
  const Json unlisted = observe(other, "item_failed", {{"diagnostic_occurrence_id", OCCURRENCE}, {"error_type", "X"}});
  EXPECT_EQ(unlisted["diagnostic_context"]["causes"], Json::array());
  // Without an occurrence id there are no diagnostic fields at all.
  const Json bare = observe(other, "item_failed", {{"error_type", "ValueError"}});
  EXPECT_FALSE(bare.contains("diagnostic_context"));
}

TEST(ObservationRecord, FirstFailureWithCausesDescribesThePartialJob) {
  ObservedJob job = job_with();
  // An unlisted type gives no causes, so this failure holds the place only until one with causes
  // arrives.
  observe(job, "item_failed", {{"diagnostic_occurrence_id", OCCURRENCE}, {"error_type", "Unlisted"}, {"node_id", "a"}});
  EXPECT_EQ(job.failure_diagnostic["diagnostic_node_id"], "a");  // no causes yet
  observe(job, "node_completed",
          {{"diagnostic_occurrence_id", OCCURRENCE},
           {"status", "failed"},
           {"error_type", "RuntimeError"},
           {"node_id", "b"},
           {"item_index", true}});
  EXPECT_EQ(job.failure_diagnostic["diagnostic_node_id"], "b");  // replaced: this one has causes
  EXPECT_FALSE(job.failure_diagnostic.contains("diagnostic_item_index"));
  observe(job, "item_failed",
          {{"diagnostic_occurrence_id", OCCURRENCE}, {"error_type", "ValueError"}, {"node_id", "c"}});
  // Later failures no longer replace it, so the job is described by the earliest failure that has
  // a cause.
  EXPECT_EQ(job.failure_diagnostic["diagnostic_node_id"], "b");  // kept: the first with causes
}

TEST(ObservationRecord, ValidationContextKeepsItsFacts) {
  ObservedJob job = job_with();
  // Neither error_type nor node_type accompanies this context, so the code, operation and category
  // in the record can only come from the context itself.
  const Json context = {{"causes", {{{"type", "ExecutionShapeError"}, {"code", "invalid_request"}}}},
                        {"frames", {{{"path", "executor/graph_executor"}, {"line", 12}, {"column", 0}}}},
                        {"category", "validation"},
                        {"code", "invalid_request"},
                        {"validation_category", "quote_binding"},
                        {"operation", "text_to_image"}};
  const Json record =
      observe(job, "item_failed", {{"diagnostic_occurrence_id", OCCURRENCE}, {"diagnostic_context", context}});
  EXPECT_EQ(record["code"], "invalid_request");
  EXPECT_EQ(record["operation"], "text_to_image");
  EXPECT_EQ(record["validation_category"], "quote_binding");
  EXPECT_EQ(record["diagnostic_context"]["frames"].size(), 1u);
}

TEST(ObservationRecord, NodeCompletedCarriesHashedIdentitiesAndItsStatus) {
  ObservedJob job = job_with();
  const Json record =
      observe(job, "node_completed",
              {{"node_id", "n1"}, {"node_type", "text_to_image"}, {"status", "done"}, {"duration_ms", 12}});
  // The details' own status wins over the job's, which is running in this call.
  EXPECT_EQ(record["status"], "done");
  EXPECT_EQ(record["node_ref"], core::sha256_hex("n1"));
  // Node types are hashed in this event, although a failure names a listed one plainly as its
  // operation.
  EXPECT_EQ(record["node_type"], core::sha256_hex("text_to_image"));
  // The integer 12 must become a floating-point number, so the field has one type in every such
  // record.
  EXPECT_TRUE(record["duration_ms"].is_number_float());
  EXPECT_EQ(record["duration_ms"], 12.0);
  EXPECT_EQ(core::to_compact_json(record).find("text_to_image"), std::string::npos);
}

// Every record of a long job names its own graph, target and node type, however
// many types it meets, however long their names, and after its graph changed.
TEST(ObservationRecord, RepeatedReferencesStayTheirOwnAcrossAJob) {
  ObservedJob job = job_with({{"graph", {{"id", "graph-a"}}}, {"stop_at", "n9"}});
  std::vector<std::string> types;
  // Forty entries over twenty names, so each name returns within a round and again in the next. A
  // reused digest must still belong to its own name.
  for (int i = 0; i < 40; ++i) types.push_back("type_" + std::to_string(i % 20));
  types.push_back(std::string(300, 't'));
  // The two long names differ only in their last character, number 301, so telling names apart by
  // a prefix or by a shortened copy would mix them up.
  types.push_back(std::string(300, 't') + "u");
  for (int round = 0; round < 2; ++round) {
    for (const std::string& type : types) {
      const Json record = observe(job, "node_completed", {{"node_id", "n1"}, {"node_type", type}, {"status", "done"}});
      EXPECT_EQ(record["node_type"], core::sha256_hex(type)) << type;
      EXPECT_EQ(record["graph_ref"], core::sha256_hex(round == 0 ? "graph-a" : "graph-b"));
      EXPECT_EQ(record["target_ref"], core::sha256_hex("n9"));
    }
    // Changed in place between the rounds, so a digest remembered for graph-a would show up as
    // wrong in the second round.
    job.payload["graph"]["id"] = "graph-b";
  }
  // Once the payload is gone, the references must go too and not linger from earlier records.
  job.payload = nullptr;
  const Json retired = observe(job, "node_completed", {{"node_id", "n1"}, {"node_type", "type_0"}});
  EXPECT_FALSE(retired.contains("graph_ref"));
  EXPECT_FALSE(retired.contains("target_ref"));
}

TEST(ObservationRecord, TerminalRecordsGatherArtifactsAndDuration) {
  ObservedJob job = job_with();
  // This digest is recorded before the job ends. The terminal record lists it first, then adds
  // those found in the result, with the repeated one counted once.
  record_artifact_event(job, Json{{"artifact_sha256", digest_of('1')}});
  job.result = {{"images", {{{"content_sha256", digest_of('D')}}}}, {"artifact_ids", {digest_of('D'), digest_of('E')}}};
  const Json record =
      observe(job, "failed", {{"error_type", "ValueError"}, {"error", "secret"}}, true, CREATED + 2.5, "failed");
  EXPECT_EQ(record["artifact_ids"], (Json{digest_of('1'), digest_of('d'), digest_of('e')}));
  EXPECT_EQ(record["artifact_count"], 3);
  EXPECT_EQ(record["error_type"], "ValueError");
  EXPECT_EQ(record["duration_ms"], 2500.0);
  EXPECT_EQ(core::to_compact_json(record).find("secret"), std::string::npos);

  ObservedJob empty = job_with();
  // A finishing time before the creation time gives a duration of 0 and not -1000. With no
  // artifacts the list is present but empty.
  const Json done = observe(empty, "done", Json::object(), true, CREATED - 1.0, "done");
  EXPECT_EQ(done["artifact_ids"], Json::array());
  EXPECT_EQ(done["duration_ms"], 0.0);
  EXPECT_FALSE(done.contains("error_type"));
}

TEST(ObservationDelivery, ObserverFailuresAreSwallowed) {
  int calls = 0;
  // The call must return normally although the observer throws; the count shows that it was really
  // invoked, and only once.
  deliver_observation(
      [&](const Json&) {
        ++calls;
        throw std::runtime_error("observer broke");
      },
      Json::object());
  // An empty observer must be tolerated as well.
  deliver_observation(JobObserver(), Json::object());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tessary::jobs
