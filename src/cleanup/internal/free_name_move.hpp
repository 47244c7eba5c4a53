// free_name_move.hpp — moving a file to the first name nothing holds.
#pragma once

#include <filesystem>
#include <functional>

namespace tessary::cleanup::internal {

// Moves `from` into `folder` as `name`, else as "<stem> 2<ext>", "<stem>
// 3<ext>", ... : each name is claimed by a rename that refuses a taken one,
// so a file appearing under a name at any moment is never replaced. The
// moved path. `before_attempt` (tests) runs before each rename with its
// target. Errors of the rename other than a taken name propagate.
std::filesystem::path move_to_free_name(const std::filesystem::path& from, const std::filesystem::path& folder,
                                        const std::filesystem::path& name,
                                        const std::function<void(const std::filesystem::path&)>& before_attempt = {});

}  // namespace tessary::cleanup::internal
