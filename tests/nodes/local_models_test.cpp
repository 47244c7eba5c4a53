#include "nodes/local_models.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "core/text_rules.hpp"
#include "core/value.hpp"
#include "executor/local_model_services.hpp"

namespace tessary::nodes {
namespace {

using core::Value;

TEST(LocalModels, AnswersTheExecutorFromTheModelRules) {
  const std::shared_ptr<const executor::LocalModelServices> models = std::make_shared<LocalModels>();
  const struct {
    Value model;
    bool removed;
  } cases[] = {
      {Value(std::string("4x-UltraSharp")), true},
      {Value(std::string("models\\remacri")), true},
      {Value(std::string("upscayl-lite-4x")), false},
      {Value(std::string("")), false},
      {Value(), false},
      {Value(std::int64_t{4}), false},
      {Value(true), false},
      {Value(core::List{Value(std::string("remacri"))}), true},  // its text form names the family
  };
  for (const auto& c : cases) EXPECT_EQ(models->model_removed(c.model), c.removed) << core::text_form(c.model);
}

}  // namespace
}  // namespace tessary::nodes
