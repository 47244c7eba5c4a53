// Run admission: headers, budget and threshold, estimate bodies, paid
// targets, capability checks, execution plans, lanes and public forms.
#include "server/run_admission.hpp"

#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/video_tool_lookup.hpp"
#include "media/video_tool_report.hpp"
#include "server/api_error.hpp"
#include "support/admission_support.hpp"

namespace tessary::server {
namespace {

using core::Decimal;
using core::Json;
using executor::testing::graph_of;
using executor::testing::json;

// What an admission call raised: status, code and message (0 and empty
// texts when it returned).
struct Refusal {
  // Zero can stand for "not refused" because no HTTP status is zero. The tables below use it for
  // their accepted rows.
  int status = 0;
  std::string code;
  std::string message;
  Json extra;
};

// Catches `APIError` alone. Any other exception leaves the helper and fails the test, so a crash
// in the checked code cannot pass for an acceptance.
Refusal refusal_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const APIError& error) {
    return {error.status_code(), error.code(), error.what(), error.extra()};
  }
  return {};
}

// Keeps the headers as a list, in order and with duplicates, because several tests depend on which
// of two equal names is read.
HttpRequest request_with(const HeaderList& headers) {
  HttpRequest request;
  request.method = "POST";
  request.path = "/api/run";
  request.headers = headers;
  return request;
}

// ---- headers ---------------------------------------------------------------

TEST(AdmissionHeaders, ConfirmationFlags) {
  struct Case {
    HeaderList headers;
    bool confirmed;
  };
  // Header names match in any case, and the value is trimmed and compared without regard to case.
  // When a header is repeated the first one decides: "false" then "true" is not confirmed, while
  // "true" then "false" is. Other words for yes, such as "1", do not count.
  const std::vector<Case> cases = {
      {{{"x-tessary-paid-confirmed", "true"}}, true},
      {{{"X-Tessary-Paid-Confirmed", "TRUE  "}}, true},
      {{{"x-tessary-paid-confirmed", " True\t"}}, true},
      {{{"x-tessary-paid-confirmed", "true\xa0"}}, true},  // Latin-1 no-break space trims
      {{{"x-tessary-paid-confirmed", "yes"}}, false},
      {{{"x-tessary-paid-confirmed", "1"}}, false},
      {{{"x-tessary-paid-confirmed", ""}}, false},
      {{{"x-tessary-paid-confirmed", "tru\xe9"}}, false},
      {{}, false},
      {{{"x-tessary-paid-confirmed", "false"}, {"x-tessary-paid-confirmed", "true"}}, false},
      {{{"x-tessary-paid-confirmed", "true"}, {"x-tessary-paid-confirmed", "false"}}, true},
      {{{"x-tessary-budget-confirmed", "true"}}, false},
  };
  // The rows have no label, so the index identifies the one that failed.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(header_confirmed(request_with(cases[i].headers)), cases[i].confirmed) << "case " << i;
  }
  const auto budget = request_with({{"x-tessary-budget-confirmed", "TRUE"}});
  // The second argument chooses the header and defaults to the paid one. The next line shows that
  // confirming the budget does not confirm the spending.
  EXPECT_TRUE(header_confirmed(budget, BUDGET_CONFIRMED_HEADER));
  EXPECT_FALSE(header_confirmed(budget));
  EXPECT_TRUE(automatic_run(request_with({{"X-TESSARY-AUTOMATIC", "true"}})));
  EXPECT_FALSE(automatic_run(request_with({{"x-tessary-automatic", "on"}})));
  // The first of the two values decides here too, after its leading space is trimmed.
  EXPECT_TRUE(silent_run(request_with({{"x-tessary-silent", " true"}, {"x-tessary-silent", "false"}})));
  EXPECT_FALSE(silent_run(request_with({})));
}

TEST(AdmissionHeaders, StopAt) {
  struct Case {
    HeaderList headers;
    std::optional<std::string> target;
  };
  // Blank and empty values count as no target, the same as an absent header. Otherwise the text is
  // trimmed, and the first of two headers wins.
  const std::vector<Case> cases = {
      {{{"x-tessary-stop-at", "node-1"}}, "node-1"},
      {{{"x-tessary-stop-at", "  node-1 "}}, "node-1"},
      {{{"x-tessary-stop-at", "   "}}, std::nullopt},
      {{{"x-tessary-stop-at", ""}}, std::nullopt},
      {{}, std::nullopt},
      {{{"X-Tessary-Stop-At", "caf\xe9"}}, "caf\xc3\xa9"},  // one Latin-1 byte becomes UTF-8
      {{{"x-tessary-stop-at", "a"}, {"x-tessary-stop-at", "b"}}, "a"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(stop_at_header(request_with(cases[i].headers)), cases[i].target) << "case " << i;
  }
}

// ---- parsing and validation ------------------------------------------------

TEST(Admission, GraphParsingAndValidation) {
  test::AdmissionHarness h;
  // `nodes` is a number here, so the body fails while it is being read into a graph. The code is
  // the same `invalid_graph` that validation gives further down for a graph that could be read.
  const auto not_graph = refusal_of([] { graph_from_body(json(R"({"nodes": 3})")); });
  EXPECT_EQ(not_graph.status, 422);
  EXPECT_EQ(not_graph.code, "invalid_graph");
  EXPECT_FALSE(not_graph.message.empty());

  const auto valid = graph_of(json(R"([{"id": "a", "type": "source"}])"), {});
  EXPECT_EQ(validation_or_error(h.registry, valid)["valid"], true);

  // A type no one registered (a plug-in that failed to load) is refused by
  // validation, and the checks that read definitions pass it over instead of
  // failing the request.
  const auto unknown = graph_of(json(R"([{"id": "a", "type": "plugin.gone.node"}])"), {});
  const auto refused = refusal_of([&] { validation_or_error(h.registry, unknown); });
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.code, "invalid_graph");
  EXPECT_EQ(refused.message, "The graph has validation errors");
  EXPECT_EQ(refused.extra["validation"]["valid"], false);
  // The context holds references to the harness's registry and configuration, so the harness must
  // outlive it.
  CapabilityContext context{.registry = h.registry, .config_store = h.config_store};
  EXPECT_NO_THROW(capabilities_or_error(context, unknown, CapabilityReports{}));
  EXPECT_EQ(job_lane(h.registry, unknown), "general");
  // The target "a" has an unregistered type, so nothing marks it as paid. The estimate must come
  // back untouched instead of being refused for lacking a price.
  const PricedEstimate empty_estimate{json(R"({"exact": true, "total_usd": "0.000000", "paid_nodes": []})"), Decimal()};
  EXPECT_EQ(ensure_paid_target_estimate(h.registry, unknown, "a", empty_estimate, Decimal()), empty_estimate);
  // Nothing is forced on a node whose type has no definition; the graph comes back equal.
  EXPECT_EQ(force_paid_target_generation(h.registry, unknown, "a"), unknown);
}

// A request's definitions cover every type of its graph and of the workflow
// beside it, registered or not; entries of the workflow that name no type
// are passed over, and a type neither names is not covered.
TEST(Admission, DefinitionsCoverTheGraphAndItsWorkflow) {
  test::AdmissionHarness h;
  const auto graph = graph_of(
      json(R"([{"id": "a", "type": "source"}, {"id": "b", "type": "paid"}, {"id": "c", "type": "plugin.gone.node"}])"),
      {});
  // Mixes usable entries with ones to pass over: a node without a type, one whose type is the
  // number 7, and a bare 3. "slow" and "source" must still be found around them.
  const Json workflow = json(R"({"nodes": [{"id": "w", "type": "slow"}, {"id": "x"}, {"id": "y", "type": 7}, 3,
      {"id": "z", "type": "source"}]})");
  // `registered` types are covered and have a definition, `unregistered` ones are covered without
  // one, and `not_covered` ones were never looked up. "7" is listed as not covered to show that a
  // numeric type is not turned into text.
  struct Case {
    std::string label;
    const Json* workflow;
    std::vector<std::string> registered;
    std::vector<std::string> unregistered;
    std::vector<std::string> not_covered;
  };
  const Json not_a_workflow = json(R"(["source", "slow"])");
  const Json nodes_not_a_list = json(R"({"nodes": {"type": "slow"}})");
  const std::vector<Case> cases = {
      {"graph only", nullptr, {"source", "paid"}, {"plugin.gone.node"}, {"slow", "plain", "7"}},
      {"graph and workflow", &workflow, {"source", "paid", "slow"}, {"plugin.gone.node"}, {"plain", "7"}},
      {"a workflow that is no object", &not_a_workflow, {"source", "paid"}, {"plugin.gone.node"}, {"slow"}},
      {"a workflow whose nodes are no list", &nodes_not_a_list, {"source", "paid"}, {"plugin.gone.node"}, {"slow"}},
  };
  for (const auto& c : cases) {
    const AdmittedDefinitions definitions = definitions_of(h.registry, graph, c.workflow);
    for (const auto& type : c.registered) {
      EXPECT_TRUE(definitions.covers(type)) << c.label << " " << type;
      EXPECT_EQ(definitions.of_type(type), h.registry.find(type)) << c.label << " " << type;
      // Needed beside the comparison above, which would also hold if both lookups returned null.
      EXPECT_NE(definitions.of_type(type), nullptr) << c.label << " " << type;
    }
    // Covered with a null definition means that the type was looked up and is not registered.
    // Callers need `covers` to tell this from a type that was never asked for.
    for (const auto& type : c.unregistered) {
      EXPECT_TRUE(definitions.covers(type)) << c.label << " " << type;
      EXPECT_EQ(definitions.of_type(type), nullptr) << c.label << " " << type;
    }
    for (const auto& type : c.not_covered) {
      EXPECT_FALSE(definitions.covers(type)) << c.label << " " << type;
      EXPECT_EQ(definitions.of_type(type), nullptr) << c.label << " " << type;
    }
  }
  // `of` takes a node instead of a type name; index 1 is the node "b" of type "paid".
  EXPECT_EQ(definitions_of(h.registry, graph).of(graph.nodes()[1]), h.registry.find("paid"));
  // Several workflows are merged: "slow" and "source" come from the first, "paid" from the second.
  // "plugin.gone.node" appears only in the graph, which is not passed here, so it must not be
  // covered.
  const AdmittedDefinitions exported =
      definitions_of_workflows(h.registry, {workflow, json(R"({"nodes": [{"id": "p", "type": "paid"}]})")});
  for (const char* type : {"slow", "source", "paid"}) EXPECT_NE(exported.of_type(type), nullptr) << type;
  EXPECT_FALSE(exported.covers("plugin.gone.node"));
}

// The accepted graph refuses as `validation_or_error` does, and is accepted
// again only when a step handed back a different graph, however equal.
TEST(Admission, AcceptedGraphIsValidatedAgainOnlyWhenChanged) {
  test::AdmissionHarness h;
  const auto unknown = graph_of(json(R"([{"id": "a", "type": "plugin.gone.node"}])"), {});
  // Both entry points get the same bad graph and their refusals are compared field by field, so a
  // change to one answer has to be made in the other.
  const auto refused = refusal_of([&] { accepted_or_error(h.registry, unknown); });
  const auto same = refusal_of([&] { validation_or_error(h.registry, unknown); });
  EXPECT_EQ(refused.status, same.status);
  EXPECT_EQ(refused.code, same.code);
  EXPECT_EQ(refused.message, same.message);
  EXPECT_EQ(refused.extra, same.extra);

  const auto graph = graph_of(json(R"([{"id": "a", "type": "source"}, {"id": "b", "type": "plain"}])"),
                              {{"e1", "a", "text", "b", "text"}});
  // The refusals above may already have moved this counter, so the checks use its growth from
  // here.
  const std::uint64_t start = h.registry.graphs_validated();
  executor::AcceptedGraph accepted = accepted_or_error(h.registry, graph);
  // The edge runs from "a" to "b", so "a" has to come first in the order.
  EXPECT_EQ(accepted.order, (std::vector<std::string>{"a", "b"}));
  const graph::GraphPayload copy = graph;  // the same record
  // The copy shares its record with the accepted graph, so this call must not validate again: the
  // count stays at the one validation made by `accepted_or_error`.
  accepted = accepted_again_if_changed(h.registry, std::move(accepted), copy);
  EXPECT_EQ(h.registry.graphs_validated() - start, 1u);
  // The edit changes nothing, but `replaced` still produces a new record. Identity decides and not
  // equality, so this graph is validated and the count reaches 2.
  const auto rebuilt = graph.replaced([](graph::GraphPayload::Fields&) {});
  accepted = accepted_again_if_changed(h.registry, std::move(accepted), rebuilt);
  EXPECT_EQ(h.registry.graphs_validated() - start, 2u);
  // Compares addresses: the accepted graph must now hold the rebuilt record and not an equal one
  // kept from before.
  EXPECT_EQ(&accepted.graph.fields(), &rebuilt.fields());
}

// ---- budget and threshold --------------------------------------------------

TEST(AdmissionMoney, GraphBudget) {
  test::AdmissionHarness h;
  // The user's budget ceiling is 5 and the confirmation threshold is 0.1. The values are texts, so
  // they stay exact decimals.
  h.set_money("5", "0.1");
  struct Case {
    std::string settings;  // graph settings JSON
    std::string budget;    // expected, or empty when refused
    std::string message;
  };
  // The budget is the lower of the two ceilings: a graph asking for 2 gets 2, one asking for 50
  // gets the user's 5. The JSON number 0.1 must equal the decimal 0.1, without binary rounding.
  // "NaN" and "Infinity" do parse as numbers, so they are refused by the range rule and its
  // message.
  const std::vector<Case> cases = {
      {R"({})", "5", ""},
      {R"({"budget_ceiling": 2})", "2", ""},
      {R"({"budget_ceiling": "1.5"})", "1.5", ""},
      {R"({"budget_ceiling": 0.1})", "0.1", ""},
      // A workflow never lifts the user's ceiling by itself.
      {R"({"budget_ceiling": 50})", "5", ""},
      {R"({"budget_ceiling": "abc"})", "", "Graph budget must be a number"},
      {R"({"budget_ceiling": null})", "", "Graph budget must be a number"},
      {R"({"budget_ceiling": true})", "", "Graph budget must be a number"},
      {R"({"budget_ceiling": [1]})", "", "Graph budget must be a number"},
      {R"({"budget_ceiling": 0})", "", "Graph budget must be greater than zero"},
      {R"({"budget_ceiling": -1})", "", "Graph budget must be greater than zero"},
      {R"({"budget_ceiling": "NaN"})", "", "Graph budget must be greater than zero"},
      {R"({"budget_ceiling": "Infinity"})", "", "Graph budget must be greater than zero"},
  };
  for (const auto& c : cases) {
    const auto graph = graph_of(json(R"([{"id": "a", "type": "source"}])"), {}, json(c.settings));
    // An empty expected budget marks the rows that must be refused.
    if (c.budget.empty()) {
      const auto refused = refusal_of([&] { run_budget(graph, h.config_store); });
      EXPECT_EQ(refused.status, 422) << c.settings;
      EXPECT_EQ(refused.code, "invalid_budget") << c.settings;
      EXPECT_EQ(refused.message, c.message) << c.settings;
    } else {
      EXPECT_EQ(run_budget(graph, h.config_store), Decimal::parse(c.budget)) << c.settings;
    }
  }
  EXPECT_EQ(minimum_spend_threshold_setting(h.config_store), Decimal::parse("0.1"));
  EXPECT_EQ(threshold_text(h.config_store), "0.1");
}

// The run route's order: budget, threshold, estimate, paid target, the
// budget confirmation (409), then the paid one (402).
struct Admitted {
  Refusal refusal;
  std::string budget;
  bool paid_confirmed = false;
};

// Repeats the route's steps in one call, so a refusal at any step ends the rest, as it would in a
// request. The outcome holds either the refusal or the confirmed budget.
Admitted admit(test::AdmissionHarness& h, const graph::GraphPayload& graph, bool budget_header, bool paid_header,
               std::optional<std::string> target = std::nullopt) {
  Admitted out;
  out.refusal = refusal_of([&] {
    const Decimal budget = run_budget(graph, h.config_store);
    const Decimal threshold = minimum_spend_threshold_setting(h.config_store);
    PricedEstimate estimate =
        priced_estimate(*h.executor, graph, budget, target, threshold, threshold_text(h.config_store));
    // The completed estimate replaces the first one, so both confirmations below judge a total
    // that includes the paid target.
    estimate = ensure_paid_target_estimate(h.registry, graph, target, estimate, threshold);
    // Assigned before the paid check runs, so it is filled in even when that check then refuses
    // with 402. The table compares it only for rows that succeed. A confirmed budget is the
    // ceiling, or the total when that is higher: 6 against a ceiling of 5 gives "6.000000", while
    // 1 leaves "5.000000".
    out.budget = confirmed_budget(estimate, budget, budget_header, "Raise the budget to run").to_fixed(6);
    out.paid_confirmed = paid_confirmed_or_error(estimate.body, paid_header, "Confirm the paid nodes");
  });
  return out;
}

TEST(AdmissionMoney, BudgetBeforePaidConfirmationAndTheThreshold) {
  struct Case {
    std::string name;
    std::string price;
    std::string graph_settings;
    bool budget_header;
    bool paid_header;
    int status;
    std::string code;
    std::string budget;
    bool paid_confirmed;
  };
  // The ceiling is 5 and the threshold 0.1. A total of exactly 0.1 needs no confirmation and
  // counts as confirmed, while 0.11 is refused with 402. With a graph ceiling of 2 a price of 3
  // exceeds the budget although the user allows 5, and the paid header does not help, because the
  // budget is asked about first.
  const std::vector<Case> cases = {
      {"total equal to the threshold needs no confirmation", "0.1", "{}", false, false, 0, "", "5.000000", true},
      {"one cent above the threshold does", "0.11", "{}", false, false, 402, "paid_confirmation_required", "", false},
      {"the paid header confirms", "0.11", "{}", false, true, 0, "", "5.000000", true},
      {"over budget without headers: 409 first", "6", "{}", false, false, 409, "budget_confirmation_required", "",
       false},
      {"over budget with the budget header only: 402", "6", "{}", true, false, 402, "paid_confirmation_required", "",
       false},
      {"both headers: the job runs under the total", "6", "{}", true, true, 0, "", "6.000000", true},
      {"a confirmed budget not exceeded stays", "1", "{}", true, true, 0, "", "5.000000", true},
      {"a graph ceiling above the setting still asks", "6", R"({"budget_ceiling": 50})", false, false, 409,
       "budget_confirmation_required", "", false},
      {"a graph ceiling below the setting asks sooner", "3", R"({"budget_ceiling": 2})", false, true, 409,
       "budget_confirmation_required", "", false},
  };
  for (const auto& c : cases) {
    // A fresh harness for each row, so no setting or result carries over from the one before.
    test::AdmissionHarness h;
    h.set_money("5", "0.1");
    const auto graph = graph_of(Json::array({{{"id", "s"}, {"type", "source"}},
                                             {{"id", "p"}, {"type", "paid"}, {"params", {{"price", c.price}}}}}),
                                {{"e1", "s", "text", "p", "text"}}, json(c.graph_settings));
    const auto result = admit(h, graph, c.budget_header, c.paid_header);
    EXPECT_EQ(result.refusal.status, c.status) << c.name << ": " << result.refusal.message;
    EXPECT_EQ(result.refusal.code, c.code) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(result.budget, c.budget) << c.name;
      EXPECT_EQ(result.paid_confirmed, c.paid_confirmed) << c.name;
    } else {
      // Both the 409 and the 402 carry the estimate, which lets the caller show the amounts it is
      // asked to confirm.
      EXPECT_TRUE(result.refusal.extra["estimate"].is_object()) << c.name;
      EXPECT_EQ(result.refusal.extra["estimate"]["minimum_spend_threshold_usd"], "0.1") << c.name;
    }
  }
}

TEST(AdmissionMoney, EstimateBody) {
  test::AdmissionHarness h;
  h.set_money("5", "0.1");
  const auto graph = graph_of(json(R"([{"id": "s", "type": "source"}, {"id": "p", "type": "paid"}])"),
                              {{"e1", "s", "text", "p", "text"}});
  // The paid node sets no price here, so the 0.25 below is the test node's own default.
  const PricedEstimate priced =
      priced_estimate(*h.executor, graph, Decimal::parse("5"), std::nullopt, Decimal::parse("0.1"), "0.1");
  EXPECT_EQ(priced.total, Decimal::parse("0.25"));
  const Json& body = priced.body;
  EXPECT_EQ(body["total_usd"], "0.250000");
  EXPECT_EQ(body["budget_ceiling_usd"], "5.000000");
  EXPECT_EQ(body["exceeds_budget"], false);
  // The threshold is reported in the text it was given in, unlike the amounts, which are written
  // with six decimals.
  EXPECT_EQ(body["minimum_spend_threshold_usd"], "0.1");
  // 0.25 is above the threshold of 0.1, so a confirmation is required although the budget is far
  // from exceeded.
  EXPECT_EQ(body["paid_confirmation_required"], true);
  ASSERT_EQ(body["paid_nodes"].size(), 1u);
  EXPECT_EQ(body["paid_nodes"][0]["estimated_usd"], "0.250000");
  EXPECT_EQ(body["execution_nodes"].size(), 2u);

  const Json free_body = priced_estimate(*h.executor, graph_of(json(R"([{"id": "s", "type": "source"}])"), {}),
                                         Decimal::parse("5"), std::nullopt, Decimal())
                             .body;
  // Total and threshold are both zero here. The comparison is strict, so a free graph asks for
  // nothing even when the threshold is at its lowest.
  EXPECT_EQ(free_body["paid_confirmation_required"], false);

  // Goes to the estimate without being validated first. An unknown type must then come back as a
  // 422 and not escape as another exception.
  const auto broken = graph_of(json(R"([{"id": "s", "type": "missing_type"}])"), {});
  const auto refused = refusal_of([&] { priced_estimate(*h.executor, broken, Decimal::parse("5")); });
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.code, "estimate_failed");
  // `rfind` with position 0 tests for a prefix. What follows is the underlying error's own text
  // and is left open.
  EXPECT_EQ(refused.message.rfind("Cannot estimate the graph: ", 0), 0u);
}

TEST(AdmissionMoney, MissingSourceFile) {
  test::AdmissionHarness h;
  // The missing file's name alone; the error's text when it names no file.
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {(h.temp / "gone.png").string(), "A source is unavailable: gone.png"},
      {(h.temp / "folder" / "c.txt").string(), "A source is unavailable: c.txt"},
      {"", "A source is unavailable: No source file is named"},
  };
  for (const auto& c : cases) {
    const auto graph = graph_of(Json::array({{{"id", "l"}, {"type", "linked"}, {"params", {{"path", c.path}}}},
                                             {{"id", "p"}, {"type", "paid"}}}),
                                {{"e1", "l", "text", "p", "text"}});
    // Same call as the broken graph in the test before, but a missing source has its own code, so
    // a caller can tell it from other estimate failures.
    const auto refused = refusal_of([&] { priced_estimate(*h.executor, graph, Decimal::parse("5")); });
    EXPECT_EQ(refused.status, 422) << c.path;
    EXPECT_EQ(refused.code, "source_unavailable") << c.path;
    EXPECT_EQ(refused.message, c.message);
  }
}

TEST(AdmissionSources, UnapprovedFilesAreRefused) {
  test::AdmissionHarness h;
  const auto paths = storage::TessaryPaths::create(h.temp / "profile", h.temp / "transient", {}, false,
                                                   storage::ResourceLayout{h.temp / "program", false});
  sources::SourceTrustStore store(paths.linked_sources);
  // Lies beside the profile, transient and program folders and not inside any of them, so only an
  // explicit approval can make it acceptable.
  const auto outside = h.temp / "outside" / "mask.png";
  std::filesystem::create_directories(outside.parent_path());
  // The file has to exist: a path to a missing file is not refused by this check. The temporary
  // stream closes at the end of the statement, so the content is on disk before the check runs.
  std::ofstream(outside) << "mask";
  auto graph_naming = [&](const std::string& key) {
    return graph_of(Json::array({{{"id", "l"}, {"type", "linked"}, {"params", {{key, outside.string()}}}}}), {});
  };
  // Every member naming a file counts, not only "path".
  for (const std::string key : {"path", "alpha_path", "rough_mask_path"}) {
    const auto refused = refusal_of([&] { source_trust_or_error(graph_naming(key), paths, h.config_store, store); });
    EXPECT_EQ(refused.status, 422) << key;
    EXPECT_EQ(refused.code, "source_not_authorized") << key;
    EXPECT_EQ(refused.message, "This workflow contains a source path that has not been approved on this computer.");
    // The refusal lists the offending paths in the portable form, so the expectation converts its
    // path in the same way.
    EXPECT_EQ(refused.extra["paths"], Json::array({sources::portable_path(outside)})) << key;
    EXPECT_EQ(refused.extra["action"], "Relink the source from its Image Input or References control.");
  }
  // A list of files under "images" is looked into as well, here on a node of another type.
  const auto references = graph_of(
      Json::array({{{"id", "r"}, {"type", "source"}, {"params", {{"images", Json::array({outside.string()})}}}}}), {});
  EXPECT_EQ(refusal_of([&] { source_trust_or_error(references, paths, h.config_store, store); }).code,
            "source_not_authorized");
  // Approval is per file and not per parameter: the file is authorised once, and the graph naming
  // it under "alpha_path" then passes. The check reads the same store, so the approval counts at
  // once.
  store.authorize({outside});
  EXPECT_NO_THROW(source_trust_or_error(graph_naming("alpha_path"), paths, h.config_store, store));
  // A missing file is left to fail later.
  EXPECT_NO_THROW(source_trust_or_error(
      graph_of(Json::array({{{"id", "l"}, {"type", "linked"}, {"params", {{"path", "/nonexistent/x.png"}}}}}), {}),
      paths, h.config_store, store));
}

TEST(AdmissionMoney, PaidTargetGuard) {
  test::AdmissionHarness h;
  // An estimate that knows nothing of the paid target: it already totals 1, but its `paid_nodes`
  // is empty. That is the gap the guard has to close before anything is submitted.
  const PricedEstimate estimate{json(R"({"exact": true, "total_usd": "1.000000", "budget_ceiling_usd": "5.000000",
      "exceeds_budget": false, "paid_nodes": [], "execution_nodes": [], "minimum_spend_threshold_usd": "2",
      "paid_confirmation_required": false})"),
                                Decimal::parse("1")};
  auto graph_with_price = [](const std::string& price) {
    return graph_of(Json::array({{{"id", "p"}, {"type", "paid"}, {"params", {{"price", price}}}},
                                 {{"id", "s"}, {"type", "source"}}}),
                    {});
  };
  // A price of zero for a paid target means that no price could be established. The guard refuses
  // it instead of letting the run go on as free.
  const auto zero = refusal_of(
      [&] { ensure_paid_target_estimate(h.registry, graph_with_price("0"), "p", estimate, Decimal::parse("2")); });
  EXPECT_EQ(zero.status, 422);
  EXPECT_EQ(zero.code, "paid_estimate_unavailable");
  EXPECT_EQ(zero.message, "The paid provider price could not be verified, so nothing was submitted");

  // The target's price is added to what was there: 1 + 1.5 = 2.5. That is above the threshold of
  // 2, so a confirmation becomes necessary, but below the ceiling of 5. The result is marked as
  // not exact because the added amount is only an estimate.
  const PricedEstimate completed =
      ensure_paid_target_estimate(h.registry, graph_with_price("1.5"), "p", estimate, Decimal::parse("2"));
  EXPECT_EQ(completed.total, Decimal::parse("2.5"));
  EXPECT_EQ(completed.body["exact"], false);
  EXPECT_EQ(completed.body["total_usd"], "2.500000");
  EXPECT_EQ(completed.body["paid_confirmation_required"], true);
  EXPECT_EQ(completed.body["exceeds_budget"], false);
  EXPECT_EQ(completed.body["minimum_spend_threshold_usd"], "2");
  // The added entry counts one item that is billable and not cached, and its estimated and
  // potential amounts are equal.
  EXPECT_EQ(completed.body["paid_nodes"][0],
            json(R"({"node_id": "p", "node_type": "paid", "label": "Paid Generator", "item_count": 1,
                     "cached_items": 0, "billable_items": 1, "estimated_usd": "1.500000",
                     "potential_usd": "1.500000", "exact": false})"));
  // Unchanged: no target, an unpaid target, a missing target, a target already priced.
  EXPECT_EQ(ensure_paid_target_estimate(h.registry, graph_with_price("1"), std::nullopt, estimate, Decimal()),
            estimate);
  EXPECT_EQ(ensure_paid_target_estimate(h.registry, graph_with_price("1"), "s", estimate, Decimal()), estimate);
  EXPECT_EQ(ensure_paid_target_estimate(h.registry, graph_with_price("1"), "zz", estimate, Decimal()), estimate);
  // "p" already has an entry in `completed`, so a second pass must not add its price again. The
  // guard can be applied twice without changing the total.
  EXPECT_EQ(ensure_paid_target_estimate(h.registry, graph_with_price("1"), "p", completed, Decimal()), completed);
}

// ---- capabilities ----------------------------------------------------------

const Json INSTALLED = json(R"({"available": true, "status": "ready", "models": ["upscayl-lite-4x", "other-4x"]})");
// Prepared reports such as this one are passed to the checks under the capability's name, so the
// results do not depend on what is installed on the machine.
const Json FFMPEG_OK = json(R"({"available": true, "matching_versions": true, "version": "5.1"})");

TEST(AdmissionCapabilities, StrictCheck) {
  test::AdmissionHarness h;
  CapabilityContext context{.registry = h.registry, .config_store = h.config_store};
  // Taken from the constant, since the install instructions may differ by platform.
  const std::string install = std::string(media::FFMPEG_INSTALL_INSTRUCTIONS);
  struct Case {
    std::string name;
    Json nodes;
    CapabilityReports reports;
    int status;
    std::string code;
    std::string message;
    Json extra;  // compared member by member when given
  };
  // A tool that is still being checked gives a 503 that can be retried, whether `available` is
  // null or false. A failed or timed-out probe shows its own error, or a general text when it has
  // none. Other failures, such as a version mismatch, show the install instructions. For
  // upscaling, a retired model, one that is not installed and a missing engine each have their own
  // error code. Models chosen in an item's overrides count too.
  const std::vector<Case> cases = {
      {"video tools ready", json(R"([{"id": "v", "type": "video"}])"), {{"ffmpeg", FFMPEG_OK}}, 0, "", "", {}},
      {"tools missing on this platform",
       json(R"([{"id": "v", "type": "video"}])"),
       {{"ffmpeg", json(R"({"available": false, "matching_versions": false, "error": "ffmpeg is unavailable."})")}},
       422,
       "capability_unavailable",
       "Video Trim requires FFmpeg and FFprobe. " + install,
       json(R"({"node_id": "v", "capability": "ffmpeg"})")},
      {"checking",
       json(R"([{"id": "v", "type": "video"}])"),
       {{"ffmpeg", json(R"({"available": null, "status": "checking"})")}},
       503,
       "video_tools_checking",
       "Kiv is checking the local video tools. Please try again shortly.",
       json(R"({"node_id": "v", "capability": "ffmpeg", "retryable": true})")},
      {"probe failed",
       json(R"([{"id": "v", "type": "video"}])"),
       {{"ffmpeg",
         json(R"({"available": false, "status": "unavailable", "error_code": "probe_failed", "error": "It broke."})")}},
       422,
       "capability_unavailable",
       "It broke.",
       {}},
      {"probe failed without text",
       json(R"([{"id": "v", "type": "video"}])"),
       {{"ffmpeg", json(R"({"available": false, "status": "unavailable", "error_code": "probe_timeout"})")}},
       422,
       "capability_unavailable",
       "Kiv could not check the local video tools. Check again.",
       {}},
      {"version mismatch keeps the install text",
       json(R"([{"id": "v", "type": "video"}])"),
       {{"ffmpeg",
         json(R"({"available": false, "status": "unavailable", "error_code": "version_mismatch", "error": "x"})")}},
       422,
       "capability_unavailable",
       "Video Trim requires FFmpeg and FFprobe. " + install,
       {}},
      {"disabled video node is skipped",
       json(R"([{"id": "v", "type": "video", "disabled": true}])"),
       {{"ffmpeg", json(R"({"available": false})")}},
       0,
       "",
       "",
       {}},
      {"upscale installed", json(R"([{"id": "u", "type": "upscale"}])"), {{"upscayl", INSTALLED}}, 0, "", "", {}},
      {"removed model",
       json(R"([{"id": "u", "type": "upscale", "params": {"model": "models/4x-UltraSharp"}}])"),
       {{"upscayl", INSTALLED}},
       422,
       "capability_unavailable",
       std::string(REMOVED_MODEL_MESSAGE),
       json(R"({"node_id": "u", "capability": "upscayl", "error_code": "upscayl_model_removed"})")},
      {"removed model split by punctuation",
       json(R"([{"id": "u", "type": "upscale", "params": {"model": "Ultra-Sharp"}}])"),
       {{"upscayl", INSTALLED}},
       422,
       "capability_unavailable",
       std::string(REMOVED_MODEL_MESSAGE),
       {}},
      {"override selects a missing model",
       json(R"([{"id": "u", "type": "upscale", "overrides": {"a.png": {"model": "absent-4x"}}}])"),
       {{"upscayl", INSTALLED}},
       422,
       "capability_unavailable",
       "This Upscayl model is not installed. Choose an installed model or its Models folder in Settings.",
       json(R"({"error_code": "upscayl_model_missing"})")},
      {"upscale unavailable without message",
       json(R"([{"id": "u", "type": "upscale"}])"),
       {{"upscayl", json(R"({"available": false, "status": "unavailable"})")}},
       422,
       "capability_unavailable",
       "Local Upscale is unavailable. Check Upscayl in Settings.",
       json(R"({"error_code": "upscayl_unavailable"})")},
      {"first failing node decides",
       json(R"([{"id": "u", "type": "upscale"}, {"id": "v", "type": "video"}])"),
       {{"upscayl", INSTALLED}, {"ffmpeg", json(R"({"available": false, "status": "checking"})")}},
       503,
       "video_tools_checking",
       "Kiv is checking the local video tools. Please try again shortly.",
       json(R"({"node_id": "v"})")},
  };
  for (const auto& c : cases) {
    const auto graph = graph_of(c.nodes, {});
    const auto result = refusal_of([&] { capabilities_or_error(context, graph, c.reports); });
    EXPECT_EQ(result.status, c.status) << c.name << ": " << result.message;
    EXPECT_EQ(result.code, c.code) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
    // Rows without `extra` hold a null `Json`, which is not an object, so they skip this. The
    // others list just the members that matter, and further members in the answer do not fail the
    // test.
    if (c.extra.is_object()) {
      for (const auto& [key, value] : c.extra.items()) EXPECT_EQ(result.extra[key], value) << c.name << " " << key;
    }
  }
}

TEST(AdmissionCapabilities, ThisPlatformsVideoToolsNeverAnswerChecking) {
  test::AdmissionHarness h;
  CapabilityContext context{.registry = h.registry, .config_store = h.config_store};
  const auto graph = graph_of(json(R"([{"id": "v", "type": "video"}])"), {});
  // Only the capabilities the graph needs are gathered. It has a video node and no upscale node,
  // so there is an "ffmpeg" report and no "upscayl" one.
  const auto reports = gather_capability_reports(context, graph);
  EXPECT_FALSE(reports.at("ffmpeg").contains("status"));
  EXPECT_FALSE(reports.contains("upscayl"));
  // Given no reports, the check gathers them itself, so this line needs working FFmpeg tools on
  // the machine that runs the test.
  EXPECT_NO_THROW(capabilities_or_error(context, graph));
  // Without any tool, the answer is the 422, never a 503.
  CapabilitySources none{.video_tools = [] {
    // Both folders are missing and the search path is empty, so nothing can be found even on a
    // machine that has the tools.
    return media::compute_capability_report(
        {.ffmpeg_dir = "/nonexistent", .tool_root = "/nonexistent", .search_path = ""});
  }};
  // The context keeps a pointer to `none`, which therefore has to stay alive as long as the
  // context is used.
  CapabilityContext missing{.registry = h.registry, .config_store = h.config_store, .sources = &none};
  const auto refused = refusal_of([&] { capabilities_or_error(missing, graph); });
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.code, "capability_unavailable");
  // Without an engine installed or set, Local Upscale is unavailable.
  const auto upscale = graph_of(json(R"([{"id": "u", "type": "upscale"}])"), {});
  EXPECT_EQ(gather_capability_reports(context, upscale).at("upscayl")["available"], false);
  EXPECT_EQ(refusal_of([&] { capabilities_or_error(context, upscale); }).code, "capability_unavailable");
}

TEST(AdmissionCapabilities, LenientCheckExcludesAndWarns) {
  test::AdmissionHarness h;
  CapabilityContext context{.registry = h.registry, .config_store = h.config_store};
  // One node for each outcome: "s" needs no tool, "v" needs a tool that is missing, "u" names a
  // retired model, and "x" has an unregistered type.
  const auto graph = graph_of(json(R"([{"id": "s", "type": "source"}, {"id": "v", "type": "video"},
                                       {"id": "u", "type": "upscale", "params": {"model": "remacri"}},
                                       {"id": "x", "type": "plugin.gone.node"}])"),
                              {{"e1", "s", "text", "v", "text"}});
  const CapabilityReports reports = {{"ffmpeg", json(R"({"available": false, "error": "ffmpeg is unavailable."})")},
                                     {"upscayl", INSTALLED}};
  Json warnings = Json::array();
  const auto lenient = exclude_unavailable_capabilities(context, graph, reports, &warnings);
  EXPECT_FALSE(lenient.nodes()[0].run_excluded());
  EXPECT_TRUE(lenient.nodes()[1].run_excluded());
  EXPECT_TRUE(lenient.nodes()[2].run_excluded());
  // A type without a definition is neither excluded nor warned about here. That is why the list
  // below holds two warnings and not three; refusing the type is the business of validation.
  EXPECT_FALSE(lenient.nodes()[3].run_excluded());
  ASSERT_EQ(warnings.size(), 2u);
  // The warning takes the report's own error text, where the strict check would show the install
  // instructions for the same report.
  EXPECT_EQ(warnings[0], json(R"({"node_id": "v", "capability": "ffmpeg", "error_code": "capability_unavailable",
                                  "message": "ffmpeg is unavailable."})"));
  EXPECT_EQ(warnings[1]["error_code"], "upscayl_model_removed");
  EXPECT_EQ(warnings[1]["message"], std::string(REMOVED_MODEL_MESSAGE));

  // Fallback message, and no list given.
  const CapabilityReports bare = {{"ffmpeg", json(R"({"available": false})")}};
  Json fallback = Json::array();
  exclude_unavailable_capabilities(context, graph_of(json(R"([{"id": "v", "type": "video"}])"), {}), bare, &fallback);
  EXPECT_EQ(fallback[0]["message"], "Video Trim was skipped because its local tools are unavailable.");
  // The list of warnings is optional; without one the nodes are still excluded.
  EXPECT_NO_THROW(exclude_unavailable_capabilities(context, graph, reports));

  const auto all_usable = graph_of(json(R"([{"id": "v", "type": "video"}])"), {});
  // When nothing has to be excluded the graph comes back equal to the one passed in.
  EXPECT_EQ(exclude_unavailable_capabilities(context, all_usable, CapabilityReports{{"ffmpeg", FFMPEG_OK}}),
            all_usable);

  // Leniency stops at a check that is still running. Whether the node can be used is not known
  // yet, so the answer is a 503 to retry and not a silent exclusion.
  const auto checking = refusal_of([&] {
    exclude_unavailable_capabilities(
        context, all_usable, CapabilityReports{{"ffmpeg", json(R"({"available": null, "status": "checking"})")}});
  });
  EXPECT_EQ(checking.status, 503);
  EXPECT_EQ(checking.extra["retryable"], true);
}

TEST(AdmissionCapabilities, UpscaleBehindAnArmedCheckpoint) {
  test::AdmissionHarness h;
  const auto paths = storage::TessaryPaths::create(h.temp / "profile", h.temp / "transient", {}, false,
                                                   storage::ResourceLayout{h.temp / "program", false});
  // Replaces the reader of stored checkpoints with one that looks at the "armed" flag alone, so no
  // checkpoint files are needed. The test for an object comes first because `value` throws on
  // other JSON.
  CapabilitySources sources{.checkpoint_reader = [](const Json& checkpoint, const storage::TessaryPaths&) {
    return checkpoint.is_object() && checkpoint.value("armed", false);
  }};
  CapabilityContext context{
      .registry = h.registry, .config_store = h.config_store, .paths = &paths, .sources = &sources};
  // The chain is s, u, c, p, with an armed checkpoint at "c". The run takes its data from the
  // checkpoint, so "u" is not needed, and its retired model must not block the run.
  const auto graph =
      graph_of(json(R"([{"id": "s", "type": "source"},
                                       {"id": "u", "type": "upscale", "params": {"model": "UltraMix_Balanced"}},
                                       {"id": "c", "type": "cache", "params": {"checkpoint": {"armed": true}}},
                                       {"id": "p", "type": "plain"}])"),
               {{"e1", "s", "text", "u", "text"}, {"e2", "u", "text", "c", "text"}, {"e3", "c", "text", "p", "text"}});
  EXPECT_NO_THROW(capabilities_or_error(context, graph, CapabilityReports{{"upscayl", INSTALLED}}));
  // Only the nodes from the armed checkpoint onwards remain; "s" and "u" lie before it and drop
  // out.
  EXPECT_EQ(upscale_required_nodes(h.registry, graph, &paths, sources.checkpoint_reader),
            (std::set<std::string>{"c", "p"}));
  // Without the storage locations the checkpoint cannot be read, so the answer is "not known".
  // That differs from an empty set, which would say that no node is required.
  EXPECT_EQ(upscale_required_nodes(h.registry, graph, nullptr, sources.checkpoint_reader), std::nullopt);

  // The fourth argument is `checkpoint_only`: a retired node is excluded only if an armed
  // checkpoint makes it unnecessary. "u" at index 1 meets that condition.
  const auto excluded = exclude_removed_upscale_models(h.registry, graph, &paths, true, sources.checkpoint_reader);
  EXPECT_TRUE(excluded.nodes()[1].run_excluded());
  // Without checkpoint_only every retired Upscale node is excluded; without
  // the storage locations and checkpoint_only none is.
  EXPECT_TRUE(exclude_removed_upscale_models(h.registry, graph, nullptr, false).nodes()[1].run_excluded());
  EXPECT_EQ(exclude_removed_upscale_models(h.registry, graph, nullptr, true), graph);

  // The same node in front of the run is refused by the strict check.
  const auto running =
      graph_of(json(R"([{"id": "u", "type": "upscale", "params": {"model": "UltraMix_Balanced"}}])"), {});
  EXPECT_EQ(refusal_of([&] {
              capabilities_or_error(context, running, CapabilityReports{{"upscayl", INSTALLED}});
            }).extra["error_code"],
            "upscayl_model_removed");
  // No checkpoint covers "u" in this graph, so it is not taken out. It stays for the strict check
  // to refuse, and the user learns of the retired model instead of missing a result.
  EXPECT_EQ(exclude_removed_upscale_models(h.registry, running, &paths, true, sources.checkpoint_reader), running);
}

TEST(AdmissionCapabilities, RemovedModelNames) {
  // Case and punctuation are ignored and only the last path segment counts, with either kind of
  // slash. "/models/ULTRA_MIX.bin" is therefore a retired model, while "remacri/standard" is not,
  // because its last segment is "standard". An empty name is not retired.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"remacri", true},          {"4x-UltraSharp", true},     {"/models/ULTRA_MIX.bin", true}, {"ultra-sharp", true},
      {"upscayl-lite-4x", false}, {"remacri/standard", false}, {"C:\\m\\Remacri.bin", true},    {"", false},
  };
  for (const auto& [name, removed] : cases) EXPECT_EQ(model_removed(name), removed) << name;
}

// ---- execution plans -------------------------------------------------------

Json plan() {
  // A valid plan for the target "t" with exactly the eight required keys; the tests edit copies of
  // it. The prompt contains the word "token" on purpose, since only key names are held to the
  // credential rule and values may say anything.
  return json(R"({"node_id": "t", "node_type": "paid", "operation": {"id": "op", "schema_version": 1},
                  "input_assets": [], "schema_version": 1, "provider_inputs": {"prompt": "a token value"},
                  "billable_settings": {}, "expected_output_type": "image"})");
}

TEST(AdmissionPlans, Validation) {
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    std::optional<std::string> target;
    std::string message;  // empty: accepted
  };
  // Shared by several rows: a wrong version, an extra or missing key and a different target all
  // give this one message.
  const std::string mismatch = "The execution plan does not match the targeted node";
  // The rows follow the layers of the check: a target and an object, then the exact set of keys,
  // credential names at any depth, the operation's own shape, and the types of the remaining
  // members. `fal_profile` is the one extra key that is let through, while any other, such as
  // "extra", is a mismatch.
  const std::vector<Case> cases = {
      {"valid, values may say token", [](Json&) {}, "t", ""},
      {"no target", [](Json&) {}, std::nullopt, "An execution plan requires one targeted node"},
      {"not an object", [](Json& p) { p = Json::array(); }, "t", "An execution plan requires one targeted node"},
      {"schema version 2", [](Json& p) { p["schema_version"] = 2; }, "t", mismatch},
      {"extra key", [](Json& p) { p["extra"] = 1; }, "t", mismatch},
      {"missing key", [](Json& p) { p.erase("input_assets"); }, "t", mismatch},
      {"other target", [](Json&) {}, "u", mismatch},
      {"nested providerApiKey", [](Json& p) { p["provider_inputs"]["providerApiKey"] = "x"; }, "t",
       "Execution plans cannot contain provider credentials"},
      {"Authorization in an array", [](Json& p) { p["input_assets"] = json(R"([{"meta": {"Authorization": 1}}])"); },
       "t", "Execution plans cannot contain provider credentials"},
      {"api-key", [](Json& p) { p["billable_settings"]["x_API-KEY"] = 1; }, "t",
       "Execution plans cannot contain provider credentials"},
      {"operation with extra key", [](Json& p) { p["operation"]["x"] = 1; }, "t",
       "The execution plan operation is invalid"},
      {"operation not an object", [](Json& p) { p["operation"] = "op"; }, "t",
       "The execution plan operation is invalid"},
      // The route binds a profile tag against the targeted node's definition.
      {"fal profile tag admitted for binding",
       [](Json& p) { p["fal_profile"] = json(R"({"model": "m", "task": "t"})"); }, "t", ""},
      {"inputs not an object", [](Json& p) { p["provider_inputs"] = Json::array(); }, "t",
       "The execution plan shape is invalid"},
      {"assets not an array", [](Json& p) { p["input_assets"] = Json::object(); }, "t",
       "The execution plan shape is invalid"},
      {"output type not text", [](Json& p) { p["expected_output_type"] = 3; }, "t",
       "The execution plan shape is invalid"},
  };
  for (const auto& c : cases) {
    Json candidate = plan();
    c.edit(candidate);
    Json accepted;
    // `accepted` is assigned only if the call returns. For an accepted row it must equal the
    // candidate, so validation adds, drops and rewrites nothing.
    const auto result = refusal_of([&] { accepted = validated_execution_plan(&candidate, c.target); });
    if (c.message.empty()) {
      EXPECT_EQ(result.status, 0) << c.name << ": " << result.message;
      EXPECT_EQ(accepted, candidate) << c.name;
    } else {
      EXPECT_EQ(result.status, 422) << c.name;
      EXPECT_EQ(result.code, "invalid_execution_plan") << c.name;
      EXPECT_EQ(result.message, c.message) << c.name;
    }
  }
  // A null pointer and a JSON null both mean that no plan was sent. Neither is an error, and the
  // second call shows that no target is required then.
  EXPECT_TRUE(validated_execution_plan(nullptr, "t").is_null());
  const Json null_plan;
  EXPECT_TRUE(validated_execution_plan(&null_plan, std::nullopt).is_null());
}

TEST(AdmissionPlans, CredentialKeyNames) {
  // Every key name at any depth is held to the credential pattern, save the
  // Text Agent's output-token budget among the creative settings.
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    bool refused;
  };
  // The exemption holds for one exact place,
  // `provider_inputs.creative_settings.max_output_tokens`; one level up, one level down or in the
  // billable settings the same name is refused. The pattern matches inside longer names and in any
  // case, so "apikeyring" is caught. It allows at most one separator between "api" and "key", so
  // "api__key" is not.
  const std::vector<Case> cases = {
      {"max_output_tokens in creative settings",
       [](Json& p) { p["provider_inputs"]["creative_settings"] = json(R"({"max_output_tokens": 2048})"); }, false},
      {"max_output_tokens beside them", [](Json& p) { p["provider_inputs"]["max_output_tokens"] = 2048; }, true},
      {"max_output_tokens one level down",
       [](Json& p) { p["provider_inputs"]["creative_settings"] = json(R"({"x": {"max_output_tokens": 1}})"); }, true},
      {"max_output_tokens in billable settings", [](Json& p) { p["billable_settings"]["max_output_tokens"] = "1"; },
       true},
      {"another token key in creative settings",
       [](Json& p) { p["provider_inputs"]["creative_settings"] = json(R"({"refresh_token": "x"})"); }, true},
      {"Api-Key", [](Json& p) { p["provider_inputs"]["Api-Key"] = "x"; }, true},
      {"client_secret", [](Json& p) { p["provider_inputs"]["client_secret"] = "x"; }, true},
      {"apikeyring", [](Json& p) { p["provider_inputs"]["apikeyring"] = "x"; }, true},
      {"Credentials", [](Json& p) { p["provider_inputs"]["Credentials"] = "x"; }, true},
      {"apiary", [](Json& p) { p["provider_inputs"]["apiary"] = "x"; }, false},
      {"api__key", [](Json& p) { p["provider_inputs"]["api__key"] = "x"; }, false},
      {"API_key", [](Json& p) { p["provider_inputs"]["API_key"] = "x"; }, true},
      {"tokn", [](Json& p) { p["provider_inputs"]["tokn"] = "x"; }, false},
  };
  for (const Case& c : cases) {
    Json candidate = plan();
    c.edit(candidate);
    const auto result = refusal_of([&] { validated_execution_plan(&candidate, "t"); });
    // An accepted plan leaves the refusal's message empty, so one comparison covers both outcomes.
    EXPECT_EQ(result.message, c.refused ? "Execution plans cannot contain provider credentials" : "") << c.name;
  }
}

TEST(AdmissionPlans, DeeplyNestedKeysAreInspectedWithoutRecursion) {
  Json candidate = plan();
  // The only offending name sits at the very bottom, since "secretive" contains "secret". A walk
  // that stopped at some depth limit would accept the plan and fail the test.
  Json deep = json(R"({"secretive": 1})");
  for (int i = 0; i < 100000; ++i) {
    Json outer = Json::object();
    // Moved and not copied: copying the growing document on each of the 100,000 rounds would take
    // quadratic time and recurse into its depth.
    outer["inner"] = std::move(deep);
    deep = std::move(outer);
  }
  candidate["provider_inputs"] = std::move(deep);
  const auto result = refusal_of([&] { validated_execution_plan(&candidate, "t"); });
  EXPECT_EQ(result.message, "Execution plans cannot contain provider credentials");
  // Take the document apart by hand: its own destructor recursion is not ours to test.
  Json* level = &candidate["provider_inputs"];
  std::vector<Json> pieces;
  while (level->is_object() && level->contains("inner")) {
    // The child is moved out before its parent is stored, so each piece keeps just an emptied
    // member. Destroying the pieces one by one then never descends more than a level.
    Json next = std::move((*level)["inner"]);
    pieces.push_back(std::move(*level));
    *level = std::move(next);
  }
  while (!pieces.empty()) pieces.pop_back();
}

// ---- lanes -----------------------------------------------------------------

TEST(AdmissionLanes, SlowNodesThatWillRun) {
  test::AdmissionHarness h;
  const auto graph = graph_of(json(R"([{"id": "s", "type": "source"}, {"id": "w", "type": "slow"}])"),
                              {{"e1", "s", "text", "w", "text"}});
  struct Case {
    std::string name;
    std::optional<Json> estimate;
    std::string lane;
  };
  // The slow node "w" leaves the accelerator lane only when the estimate says outright that it
  // will not execute. A missing entry or a missing estimate is read as "it may run", which errs
  // towards the lane for heavy work.
  const std::vector<Case> cases = {
      {"fully cached slow node", json(R"({"execution_nodes": [{"node_id": "w", "will_execute": false}]})"), "general"},
      {"uncached slow node", json(R"({"execution_nodes": [{"node_id": "w", "will_execute": true}]})"), "accelerator"},
      {"slow node without an entry", json(R"({"execution_nodes": [{"node_id": "s", "will_execute": true}]})"),
       "accelerator"},
      {"no estimate", std::nullopt, "accelerator"},
  };
  for (const auto& c : cases) {
    // The estimate is passed as a pointer, with null for none. It points into the case's own
    // optional, which lives for the whole loop.
    EXPECT_EQ(job_lane(h.registry, graph, c.estimate ? &*c.estimate : nullptr), c.lane) << c.name;
  }
  // "reactive" is not a slow type, so a graph without any slow node is general even when no
  // estimate is given.
  const auto no_slow = graph_of(json(R"([{"id": "s", "type": "source"}, {"id": "r", "type": "reactive"}])"), {});
  EXPECT_EQ(job_lane(h.registry, no_slow), "general");

  // Through a real estimate: a disabled slow node runs nothing.
  const auto disabled =
      graph_of(json(R"([{"id": "s", "type": "source"}, {"id": "w", "type": "slow", "disabled": true}])"),
               {{"e1", "s", "text", "w", "text"}});
  // Checks that the real estimate has the form the lane decision expects, which the handwritten
  // bodies above cannot prove. For the disabled node it must report that nothing executes.
  const Json estimate = priced_estimate(*h.executor, disabled, Decimal::parse("5")).body;
  EXPECT_EQ(job_lane(h.registry, disabled, &estimate), "general");
  const Json running = priced_estimate(*h.executor, graph, Decimal::parse("5")).body;
  EXPECT_EQ(job_lane(h.registry, graph, &running), "accelerator");
}

TEST(AdmissionLanes, HundredThousandNodes) {
  test::AdmissionHarness h;
  // The one slow node is the last of 100,000, so finding it takes a look at the entire chain. At
  // this length, code that recursed from node to node would risk running out of stack.
  const auto chain = executor::testing::long_chain(
      100000, [](std::size_t i) { return i == 99999 ? "slow" : "plain"; }, "text");
  EXPECT_EQ(job_lane(h.registry, chain), "accelerator");
  CapabilityContext context{.registry = h.registry, .config_store = h.config_store};
  // No node in the chain needs a local tool, so an empty set of reports is enough for it to pass.
  EXPECT_NO_THROW(capabilities_or_error(context, chain, CapabilityReports{}));
}

// ---- public forms ----------------------------------------------------------

TEST(AdmissionPublic, RefusesNonFiniteNumbersAndNonMappings) {
  EXPECT_EQ(public_json(json(R"({"a": [1, {"b": 2.5}]})")), json(R"({"a": [1, {"b": 2.5}]})"));
  // NaN and both infinities have no form in JSON. The value is planted as a double below because
  // JSON text could not express it.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    Json value = json(R"({"a": [{"b": 0}]})");
    // Placed inside an object within a list, so the check has to search the whole structure and
    // not just the top level.
    value["a"][0]["b"] = bad;
    try {
      public_json(value);
      FAIL() << "accepted a non-finite number";
    } catch (const ValueError& error) {
      // The exact wording is part of the expectation, so changing the message means changing this
      // line as well.
      EXPECT_EQ(std::string(error.what()), "Out of range float values are not JSON compliant");
    }
  }
  // The top level must be an object. A list is refused as a wrong type and not as a wrong value,
  // hence `TypeError` here and `ValueError` above.
  try {
    public_json(json("[1]"));
    FAIL();
  } catch (const TypeError& error) {
    EXPECT_EQ(std::string(error.what()), "array has no public representation");
  }
}

}  // namespace
}  // namespace tessary::server
