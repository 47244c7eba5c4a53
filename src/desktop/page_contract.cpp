#include "desktop/page_contract.hpp"

namespace tessary::desktop {

std::string main_window_address(std::string_view base_url, std::string_view launch_secret) {
  std::string address(base_url);
  while (!address.empty() && address.back() == '/') address.pop_back();
  address += BOOTSTRAP_PAGE_PATH;
  address += '#';
  address += launch_secret;
  return address;
}

std::string dispatch_event_function(std::string_view event) {
  // The event name is written as a JSON string; the detail arrives as an
  // argument holding its JSON text, so no value is ever spliced into script.
  std::string body = "window.dispatchEvent(new CustomEvent(";
  core::append_json_string(body, event, true);
  body += ", {detail: JSON.parse(args.detail_text)}));\nreturn true;";
  return body;
}

std::string event_detail_text(const core::Json& detail, bool ascii) {
  return core::to_compact_json(detail, ascii ? core::JsonEscaping::ascii : core::JsonEscaping::utf8);
}

}  // namespace tessary::desktop
