#include "core/json_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/hash_groups.hpp"
#include "core/internal/byte_words.hpp"
#include "core/internal/huge_pages.hpp"
#include "core/internal/short_decimal.hpp"
#include "core/json_rules.hpp"

namespace tessary::core {

namespace {

constexpr char HEX[] = "0123456789abcdef";
constexpr std::string_view UTF8_BYTE_ORDER_MARK = "\xEF\xBB\xBF";

char* put_u_escape(char* out, unsigned unit) {
  out[0] = '\\';
  out[1] = 'u';
  out[2] = HEX[(unit >> 12) & 0xF];
  out[3] = HEX[(unit >> 8) & 0xF];
  out[4] = HEX[(unit >> 4) & 0xF];
  out[5] = HEX[unit & 0xF];
  return out + 6;
}

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when the
// bytes are not well-formed UTF-8.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) noexcept {
  const auto b0 = static_cast<unsigned char>(text[i]);
  const std::size_t left = text.size() - i;
  auto cont = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]) & 0xC0u; };
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || cont(1) != 0x80) return 0;
    cp = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || cont(1) != 0x80 || cont(2) != 0x80) return 0;
    cp = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
         (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;  // overlong or surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || cont(1) != 0x80 || cont(2) != 0x80 || cont(3) != 0x80) return 0;
    cp = ((b0 & 0x07u) << 18) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 12) |
         ((static_cast<unsigned char>(text[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(text[i + 3]) & 0x3Fu);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// Printable ASCII other than the quotation mark and the backslash: copied as is.
constexpr auto PLAIN_BYTE = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x7F; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

[[noreturn]] void invalid_utf8() { throw ValueError("Text is not valid UTF-8"); }

enum class Layout { Compact, Spaced, Indented, Canonical };

struct Writer {
  TextSink& out;
  Layout layout;
  bool ensure_ascii;

  void newline(std::size_t depth) {
    out.put('\n');
    out.put(depth * 2, ' ');
  }

  void item_separator(std::size_t depth) {
    switch (layout) {
      case Layout::Spaced: out.put(", "); break;
      case Layout::Indented:
        out.put(',');
        newline(depth);
        break;
      default: out.put(','); break;
    }
  }

  void key_separator() {
    if (layout == Layout::Compact || layout == Layout::Canonical) {
      out.put(':');
    } else {
      out.put(": ");
    }
  }

  void write(const Json& value, std::size_t depth) {
    if (depth > MAX_JSON_WRITE_DEPTH) throw ValueError("JSON value is nested too deeply");
    switch (value.type()) {
      case Json::value_t::null: out.put("null"); return;
      case Json::value_t::boolean: out.put(value.get<bool>() ? "true" : "false"); return;
      case Json::value_t::number_integer: append_int(value.get<std::int64_t>()); return;
      case Json::value_t::number_unsigned: append_int(value.get<std::uint64_t>()); return;
      case Json::value_t::number_float: append_json_float(out, value.get<double>()); return;
      case Json::value_t::string: append_json_string(out, value.get_ref<const std::string&>(), ensure_ascii); return;
      case Json::value_t::array: write_array(value, depth); return;
      case Json::value_t::object: write_object(value, depth); return;
      default: throw TypeError("Object of type binary is not JSON serializable");
    }
  }

  template <typename I>
  void append_int(I i) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out.put(buf, static_cast<std::size_t>(r.ptr - buf));
  }

  void write_array(const Json& value, std::size_t depth) {
    if (value.empty()) {
      out.put("[]");
      return;
    }
    out.put('[');
    if (layout == Layout::Indented) newline(depth + 1);
    bool first = true;
    for (const auto& item : value) {
      if (!first) item_separator(depth + 1);
      first = false;
      write(item, depth + 1);
    }
    if (layout == Layout::Indented) newline(depth);
    out.put(']');
  }

  void write_object(const Json& value, std::size_t depth) {
    if (value.empty()) {
      out.put("{}");
      return;
    }
    out.put('{');
    if (layout == Layout::Indented) newline(depth + 1);
    auto member = [&](const std::string& key, const Json& item, bool first) {
      if (!first) item_separator(depth + 1);
      append_json_string(out, key, ensure_ascii);
      key_separator();
      write(item, depth + 1);
    };
    if (layout == Layout::Canonical) {
      // UTF-8 byte order is code-point order.
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      bool first = true;
      for (const auto& [key, item] : members) {
        member(*key, *item, first);
        first = false;
      }
    } else {
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        member(it.key(), it.value(), first);
        first = false;
      }
    }
    if (layout == Layout::Indented) newline(depth);
    out.put('}');
  }
};

std::string write_with(const Json& value, Layout layout, bool ensure_ascii) {
  std::string out;
  {
    TextSink sink(out);
    Writer{sink, layout, ensure_ascii}.write(value, 0);
  }
  return out;
}

// One member of an object being read: a 64-bit hash of its name and its
// position. Entries are taken as members arrive, while the name is at hand,
// so that resolving repeated names never reads the members again unless two
// hashes agree. Sorting the entries by hash, then position, keeps the worst
// case at n log n comparisons whatever the names are, which a hash table over
// names chosen by an attacker would not; names are compared only within runs
// of one hash.
struct NameEntry {
  std::uint64_t hash;
  std::uint64_t index;  // position in the object

  static NameEntry of(std::string_view name, std::size_t index) { return {name_hash(name), index}; }

  // Every byte counts; equal names hash alike.
  static std::uint64_t name_hash(std::string_view name) noexcept {
    constexpr std::uint64_t ODD = 0x9e3779b97f4a7c15ULL;
    std::uint64_t h = name.size() * ODD;
    std::size_t at = 0;
    // A folded 128-bit product carries every input bit both up and down.
    const auto mix = [](std::uint64_t x) {
      const unsigned __int128 product = static_cast<unsigned __int128>(x) * ODD;
      return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
    };
    for (; at + 8 <= name.size(); at += 8) h = mix(h ^ internal::load8(name.data() + at));
    if (at < name.size()) h = mix(h ^ internal::name_word(name, at));
    return spread_hash(h);
  }

  bool operator<(const NameEntry& other) const noexcept {
    return hash != other.hash ? hash < other.hash : index < other.index;
  }
};

// The number of items of every array and object of `text`, in the order
// their brackets open, read in one pass that knows only strings and
// brackets. It lets each container take its final size at once instead of
// growing by copies, which for a large document means touching its largest
// containers' memory once rather than about three times. The counts are
// only hints: the parser that follows checks the text, and a container
// whose count is missing (invalid text) grows as it fills.
std::vector<std::uint32_t> container_sizes(std::string_view text, std::size_t max_depth) {
  // The bytes the count looks at; everything else is skipped by table.
  static constexpr auto COUNTED = [] {
    std::array<bool, 256> counted{};
    for (const unsigned char c : std::string_view("\"{}[],")) counted[c] = true;
    return counted;
  }();
  std::vector<std::uint32_t> sizes;
  std::vector<std::uint32_t> open;  // places in `sizes` of the containers still open
  const char* p = text.data();
  const char* const end = p + text.size();
  // Whether anything stands between the last comma or opening bracket and
  // here: a comma counts only after something, so that a run of bare commas
  // (invalid text, refused by the parser) cannot ask for more room than
  // valid text of its length would need.
  bool item = false;
  while (p < end) {
    const char* const from = p;
    while (p < end && !COUNTED[static_cast<unsigned char>(*p)]) ++p;
    if (p == end) break;
    item = item || p != from;
    switch (*p++) {
      case '"':
        // A name or a text, to its closing quote: a quote after an odd
        // number of backslashes is escaped.
        for (;;) {
          const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
          if (quote == nullptr) return sizes;
          const char* before = quote;
          while (before > p && before[-1] == '\\') --before;
          p = quote + 1;
          if ((quote - before) % 2 == 0) break;
        }
        item = true;
        break;
      case '{':
      case '[': {
        // Past the nesting limit the parser stops anyway.
        if (open.size() >= max_depth || sizes.size() == std::numeric_limits<std::uint32_t>::max()) return sizes;
        open.push_back(static_cast<std::uint32_t>(sizes.size()));
        // One item unless the container closes at once.
        const char* next = p;
        while (next < end && (*next == ' ' || *next == '\n' || *next == '\r' || *next == '\t')) ++next;
        sizes.push_back(next < end && (*next == '}' || *next == ']') ? 0 : 1);
        item = false;
        break;
      }
      case '}':
      case ']':
        if (open.empty()) return sizes;
        open.pop_back();
        item = true;
        break;
      default:  // ','
        if (!open.empty() && item) ++sizes[open.back()];
        item = false;
        break;
    }
  }
  return sizes;
}

// Builds an ordered_json document from parser events, enforcing the nesting
// limit and the int64 range. Everything it keeps is on the heap (the parser
// drives it from a loop), so no native stack grows with the input.
//
// Members are appended to their object as they arrive, without looking for
// an earlier member of the same name; when the object closes, repeated names
// are resolved in one pass: the member stays where the name first appeared
// and takes the value that came last.
class LimitedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // `large`: whether the document is large enough to keep the buffers of
  // its names for the thread's next large one.
  LimitedBuilder(std::size_t max_depth, std::vector<std::uint32_t> sizes, bool large)
      : max_depth_(max_depth), sizes_(std::move(sizes)) {
    if (large) {
      NameBuffers& kept = kept_name_buffers();
      names_.swap(kept.names);
      grouped_.swap(kept.grouped);
    }
    keep_ = large;
  }
  ~LimitedBuilder() {
    if (!keep_) return;
    NameBuffers& kept = kept_name_buffers();
    if (names_.capacity() <= KEPT_NAMES) {
      names_.clear();
      kept.names.swap(names_);
    }
    if (grouped_.capacity() <= KEPT_NAMES) {
      grouped_.clear();
      kept.grouped.swap(grouped_);
    }
  }
  LimitedBuilder(const LimitedBuilder&) = delete;
  LimitedBuilder& operator=(const LimitedBuilder&) = delete;

  Json root;
  const char* failure = "Invalid JSON document";

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool b) { return put(Json(b)); }
  bool number_integer(number_integer_t i) { return put(Json(i)); }
  bool number_unsigned(number_unsigned_t u) {
    if (u > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return out_of_range();
    }
    return put(Json(static_cast<std::int64_t>(u)));
  }
  bool number_float(number_float_t d, const string_t& literal) {
    // An integer literal too large for 64 bits arrives here as a float.
    if (literal.find_first_of(".eE") == string_t::npos) return out_of_range();
    return put(Json(d));
  }
  bool string(string_t& s) { return put(Json(std::move(s))); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    if (!open(Json::object())) return false;
    open_names_.push_back(names_.size());
    if (const std::size_t size = next_size(); size > 0) {
      reserve(stack_.back()->get_ref<Json::object_t&>(), size);
      // Grown geometrically: nested objects each ask for room for their own
      // names while the enclosing ones still hold theirs.
      if (names_.capacity() - names_.size() < size) {
        reserve_names(std::max(names_.size() + size, 2 * names_.capacity()));
      }
    }
    return true;
  }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    resolve_repeated_names(stack_.back()->get_ref<Json::object_t&>(), open_names_.back());
    names_.resize(open_names_.back());
    open_names_.pop_back();
    return close();
  }
  bool start_array(std::size_t) {
    if (!open(Json::array())) return false;
    if (const std::size_t size = next_size(); size > 0) reserve(stack_.back()->get_ref<Json::array_t&>(), size);
    return true;
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool out_of_range() {
    failure = "JSON integer is out of range";
    return false;
  }

  Json* place(Json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      auto& items = top.get_ref<Json::array_t&>();
      if (items.size() == items.capacity()) grow(items);
      items.push_back(std::move(value));
      return &items.back();
    }
    auto& members = top.get_ref<Json::object_t&>();
    if (members.size() == members.capacity()) grow(members);
    names_.push_back(NameEntry::of(key_, members.size()));
    members.emplace_back(std::move(key_), std::move(value));
    return &members.back().second;
  }

  // The counted size of the container that opens now, 0 when unknown.
  std::size_t next_size() { return next_ < sizes_.size() ? sizes_[next_++] : 0; }
  // Room for a container's counted items at once, on huge pages when large.
  template <typename Container>
  static void reserve(Container& items, std::size_t size) {
    items.reserve(size);
    internal::advise_huge_pages(items.data(), items.capacity() * sizeof(items[0]));
  }

  // Doubles a container's room, asking for huge pages when it is large (a
  // large document is mostly its largest containers). An object's names are
  // constant, so the vector itself would copy every member, value and all;
  // here the values move and only the names are copied.
  static void grow(Json::object_t& members) {
    Json::object_t larger;
    larger.reserve(std::max<std::size_t>(8, members.capacity() * 2));
    internal::advise_huge_pages(larger.data(), larger.capacity() * sizeof(larger[0]));
    for (auto& member : members) larger.emplace_back(member.first, std::move(member.second));
    members.swap(larger);
  }
  static void grow(Json::array_t& items) {
    Json::array_t larger;
    larger.reserve(std::max<std::size_t>(8, items.capacity() * 2));
    internal::advise_huge_pages(larger.data(), larger.capacity() * sizeof(larger[0]));
    for (auto& item : items) larger.push_back(std::move(item));
    items.swap(larger);
  }

  bool put(Json value) {
    place(std::move(value));
    return true;
  }

  bool open(Json container) {
    if (stack_.size() >= max_depth_) {
      failure = "JSON document is nested too deeply";
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  // The object's member vector, indexed by position (the object's own
  // operator[] looks names up).
  using Members = Json::object_t::Container;

  void resolve_repeated_names(Members& members, std::size_t from) {
    const std::size_t count = members.size();
    if (count < 2) return;
    bool shared_hash = false;
    const std::span<NameEntry> sorted = sort_names(std::span<NameEntry>(names_).subspan(from, count), shared_hash);
    if (!shared_hash) return;

    // For every run of one name: the earliest member takes the latest value,
    // the others are dropped. A run of one hash is one name unless two names
    // share a hash, when the run is ordered by name first.
    const auto name = [&](const NameEntry& entry) -> std::string_view { return members[entry.index].first; };
    std::vector<bool> dropped(count, false);
    bool any_dropped = false;
    // The entries of one name, in the order of their members.
    const auto resolve_run = [&](std::span<const NameEntry> run) {
      if (run.size() < 2) return;
      const std::size_t first = run.front().index;
      const std::size_t last = run.back().index;
      for (const NameEntry& entry : run.subspan(1)) dropped[entry.index] = true;
      members[first].second = std::move(members[last].second);
      any_dropped = true;
    };
    for (std::size_t run = 0; run < count;) {
      std::size_t end = run + 1;
      bool one_name = true;
      for (; end < count && sorted[end].hash == sorted[run].hash; ++end) {
        one_name = one_name && name(sorted[end]) == name(sorted[run]);
      }
      if (!one_name) {
        std::sort(sorted.begin() + run, sorted.begin() + end, [&](const NameEntry& a, const NameEntry& b) {
          const int order = name(a).compare(name(b));
          return order != 0 ? order < 0 : a.index < b.index;
        });
        for (std::size_t same = run; same < end;) {
          std::size_t same_end = same + 1;
          while (same_end < end && name(sorted[same_end]) == name(sorted[same])) ++same_end;
          resolve_run(sorted.subspan(same, same_end - same));
          same = same_end;
        }
      } else {
        resolve_run(sorted.subspan(run, end - run));
      }
      run = end;
    }
    if (!any_dropped) return;
    // Names are const inside the object, so the kept members move to a new
    // one with their names copied.
    Members kept;
    kept.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (!dropped[i]) kept.emplace_back(members[i].first, std::move(members[i].second));
    }
    members.swap(kept);
  }

  // The name buffers of a thread's last large document, kept while each
  // holds at most KEPT_NAMES entries (4 MiB), so that reading documents of
  // up to a quarter million names one after another does not fault their
  // pages in afresh each time, while a service thread that once read a huge
  // document does not hold its buffers for good.
  static constexpr std::size_t KEPT_NAMES = (std::size_t{4} << 20) / sizeof(NameEntry);
  struct NameBuffers {
    std::vector<NameEntry> names;
    std::vector<NameEntry> grouped;
  };
  static NameBuffers& kept_name_buffers() {
    thread_local NameBuffers buffers;
    return buffers;
  }

  // Room for `count` name entries in all, on huge pages when large; the
  // entries already held move along.
  void reserve_names(std::size_t count) {
    std::vector<NameEntry> larger;
    larger.reserve(count);
    internal::advise_huge_pages(larger.data(), larger.capacity() * sizeof(NameEntry));
    larger.assign(names_.begin(), names_.end());
    names_.swap(larger);
  }

  // Sorts a run of entries by hash, then position, and tells whether two
  // of them share a hash (looked for while the run is still in the cache).
  static bool sort_run(std::span<NameEntry> run) {
    std::sort(run.begin(), run.end());
    for (std::size_t i = 1; i < run.size(); ++i) {
      if (run[i].hash == run[i - 1].hash) return true;
    }
    return false;
  }

  // The entries of one object's members ordered by hash, then position;
  // `shared_hash` tells whether two of them share a hash. Large objects are
  // first split into groups by the hash's high bits, written in a row to a
  // second buffer, and each group is sorted on its own, within the cache,
  // where one sort of them all would walk memory log n times; a group that
  // holds most entries, whatever the names are, is still one n log n sort.
  std::span<NameEntry> sort_names(std::span<NameEntry> entries, bool& shared_hash) {
    const std::size_t count = entries.size();
    // Below this many names a single sort works within the caches anyway.
    constexpr std::size_t SORTED_WHOLE = 16384;
    if (count <= SORTED_WHOLE) {
      shared_hash = sort_run(entries);
      return entries;
    }
    const unsigned bits = hash_groups_detail::group_bits(count);
    const std::size_t groups = std::size_t{1} << bits;
    group_start_.assign(groups + 1, 0);
    for (const NameEntry& entry : entries) ++group_start_[hash_groups_detail::group_of(entry.hash, bits) + 1];
    for (std::size_t g = 0; g < groups; ++g) group_start_[g + 1] += group_start_[g];
    if (grouped_.capacity() < count) {
      std::vector<NameEntry>().swap(grouped_);
      grouped_.reserve(count);
      internal::advise_huge_pages(grouped_.data(), grouped_.capacity() * sizeof(NameEntry));
    }
    grouped_.resize(count);
    std::vector<std::uint32_t> cursor(group_start_.begin(), group_start_.end() - 1);
    for (const NameEntry& entry : entries) grouped_[cursor[hash_groups_detail::group_of(entry.hash, bits)]++] = entry;
    const std::span<NameEntry> grouped(grouped_);
    for (std::size_t g = 0; g < groups; ++g) {
      // The next group is read ahead while this one is sorted.
      if (g + 2 <= groups) {
        const char* next = reinterpret_cast<const char*>(grouped_.data() + group_start_[g + 1]);
        const char* next_end = reinterpret_cast<const char*>(grouped_.data() + group_start_[g + 2]);
        for (; next < next_end; next += 64) __builtin_prefetch(next);
      }
      const bool shared = sort_run(grouped.subspan(group_start_[g], group_start_[g + 1] - group_start_[g]));
      shared_hash = shared_hash || shared;
    }
    return grouped;
  }

  std::size_t max_depth_;
  std::vector<std::uint32_t> sizes_;  // of container_sizes
  std::size_t next_ = 0;              // the next container's place in sizes_
  std::vector<Json*> stack_;
  std::string key_;
  // The name entries of the members of every open object, an inner
  // object's after its outer one's, and where each open object's begin.
  std::vector<NameEntry> names_;
  std::vector<std::size_t> open_names_;
  // Reused by every large object.
  std::vector<NameEntry> grouped_;
  std::vector<std::uint32_t> group_start_;
  bool keep_ = false;  // hand the name buffers on to the thread's next large document
};

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  char32_t cp;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = decode_utf8(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

char* write_json_string(char* out, std::string_view text, bool ensure_ascii) {
  *out++ = '"';
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t run_start = 0;  // bytes [run_start, i) are copied verbatim
  std::size_t i = 0;
  auto flush = [&] {
    std::memcpy(out, data + run_start, i - run_start);
    out += i - run_start;
  };
  while (i < size) {
    // Skip sixteen, then eight plain bytes at a time while no byte needs
    // attention.
    while (i + 16 <= size && !internal::needs_attention16(data + i)) i += 16;
    while (i + 8 <= size && !internal::needs_attention(internal::load8(data + i))) i += 8;
    if (i >= size) break;
    const auto c = static_cast<unsigned char>(data[i]);
    if (PLAIN_BYTE[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      char32_t cp;
      const std::size_t n = decode_utf8(text, i, cp);
      if (n == 0) invalid_utf8();
      if (!ensure_ascii) {
        i += n;
        continue;
      }
      flush();
      if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        out = put_u_escape(out, 0xD800 + (v >> 10));
        out = put_u_escape(out, 0xDC00 + (v & 0x3FF));
      } else {
        out = put_u_escape(out, cp);
      }
      i += n;
      run_start = i;
      continue;
    }
    if (c == 0x7F && !ensure_ascii) {
      ++i;
      continue;
    }
    flush();
    char escape = 0;
    switch (c) {
      case '"': escape = '"'; break;
      case '\\': escape = '\\'; break;
      case '\b': escape = 'b'; break;
      case '\f': escape = 'f'; break;
      case '\n': escape = 'n'; break;
      case '\r': escape = 'r'; break;
      case '\t': escape = 't'; break;
      default: break;
    }
    if (escape != 0) {
      out[0] = '\\';
      out[1] = escape;
      out += 2;
    } else {
      out = put_u_escape(out, c);
    }
    ++i;
    run_start = i;
  }
  flush();
  *out++ = '"';
  return out;
}

void append_json_string(TextSink& out, std::string_view text, bool ensure_ascii) {
  out.commit(write_json_string(out.claim(json_string_bound(text.size())), text, ensure_ascii));
}

void append_json_string(std::string& out, std::string_view text, bool ensure_ascii) {
  TextSink sink(out);
  append_json_string(sink, text, ensure_ascii);
}

char* write_json_float(char* out, double value) {
  if (!std::isfinite(value)) throw ValueError("Out of range float values are not JSON compliant");
  if (value == 0.0) {
    const char* text = std::signbit(value) ? "-0.0" : "0.0";
    const std::size_t n = std::strlen(text);
    std::memcpy(out, text, n);
    return out + n;
  }
  if (char* end = internal::put_short_decimal(out, value)) return end;
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  // buf holds [-]d[.ddd]e(+|-)xx: split it into sign, digits and exponent.
  const char* p = buf;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[24];
  int ndigits = 0;
  while (*p != 'e') {
    if (*p != '.') digits[ndigits++] = *p;
    ++p;
  }
  ++p;  // 'e'
  int exponent = 0;
  std::from_chars(*p == '+' ? p + 1 : p, r.ptr, exponent);

  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      const int int_digits = exponent + 1;
      for (int k = 0; k < int_digits; ++k) *out++ = k < ndigits ? digits[k] : '0';
      *out++ = '.';
      if (ndigits > int_digits) {
        std::memcpy(out, digits + int_digits, ndigits - int_digits);
        out += ndigits - int_digits;
      } else {
        *out++ = '0';
      }
    } else {
      *out++ = '0';
      *out++ = '.';
      for (int k = 0; k < -exponent - 1; ++k) *out++ = '0';
      std::memcpy(out, digits, ndigits);
      out += ndigits;
    }
    return out;
  }
  *out++ = digits[0];
  if (ndigits > 1) {
    *out++ = '.';
    std::memcpy(out, digits + 1, ndigits - 1);
    out += ndigits - 1;
  }
  *out++ = 'e';
  *out++ = exponent < 0 ? '-' : '+';
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) *out++ = '0';
  return std::to_chars(out, out + 8, magnitude).ptr;
}

void append_json_float(TextSink& out, double value) {
  out.commit(write_json_float(out.claim(MAX_JSON_FLOAT_CHARS), value));
}

void append_json_float(std::string& out, double value) {
  TextSink sink(out);
  append_json_float(sink, value);
}

std::string format_json_float(double value) {
  std::string out;
  append_json_float(out, value);
  return out;
}

std::string to_compact_json(const Json& value, JsonEscaping escaping) {
  return write_with(value, Layout::Compact, escaping == JsonEscaping::ascii);
}

std::string to_spaced_json(const Json& value) { return write_with(value, Layout::Spaced, true); }

std::string to_spaced_json(const Json& value, JsonEscaping escaping) {
  return write_with(value, Layout::Spaced, escaping == JsonEscaping::ascii);
}

std::string to_indented_json(const Json& value, IndentedJsonOptions options) {
  std::string out = write_with(value, Layout::Indented, options.escaping == JsonEscaping::ascii);
  if (options.trailing_newline) out.push_back('\n');
  return out;
}

std::string to_canonical_json(const Json& value) { return write_with(value, Layout::Canonical, false); }

Json parse_json(std::string_view text, const JsonLimits& limits) {
  // An empty view may carry a null pointer (an empty body), which neither
  // memchr nor the parser may be handed; "" is the same text with an address.
  if (text.empty()) text = std::string_view("", 0);
  if (text.size() > limits.max_bytes) throw ValueError("JSON document is too large");
  // The parser would skip a leading byte-order mark; JSON text has none.
  if (text.starts_with(UTF8_BYTE_ORDER_MARK)) throw ValueError("Unexpected UTF-8 BOM");
  // The parser also takes a NUL byte for the end of its input, so "{}\0junk"
  // would read as "{}". A NUL is never valid JSON (inside a string it must be
  // escaped), so any NUL refuses the whole text.
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) throw ValueError("Invalid JSON document");
  // A small document is built within the caches, where growing its
  // containers costs about what counting their items first would.
  constexpr std::size_t COUNTED_FROM = std::size_t{256} << 10;
  const bool large = text.size() >= COUNTED_FROM;
  LimitedBuilder builder(limits.max_depth,
                         large ? container_sizes(text, limits.max_depth) : std::vector<std::uint32_t>{}, large);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.data(), text.data() + text.size(), &builder);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) throw ValueError(builder.failure);
  return std::move(builder.root);
}

namespace {

// Sameness of two values that are not both containers of the same kind.
bool scalar_equal(const Json& a, const Json& b) {
  const bool a_num = a.is_number();
  const bool b_num = b.is_number();
  if (a_num && b_num) {
    if (a.is_number_float() || b.is_number_float()) {
      const double x = a.get<double>();
      const double y = b.get<double>();
      if (x != y) return false;
      // An integer equals a float only when the float is exactly that integer.
      const Json& integer = a.is_number_float() ? b : a;
      if (integer.is_number_float()) return true;
      if (integer.is_number_unsigned())
        return x >= 0 && x < 1.8446744073709552e19 && static_cast<std::uint64_t>(x) == integer.get<std::uint64_t>();
      return x >= -9.223372036854775808e18 && x < 9.223372036854775808e18 &&
             static_cast<std::int64_t>(x) == integer.get<std::int64_t>();
    }
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const auto as_u = [](const Json& j, std::uint64_t& out) {
        if (j.is_number_unsigned()) {
          out = j.get<std::uint64_t>();
          return true;
        }
        const auto s = j.get<std::int64_t>();
        if (s < 0) return false;
        out = static_cast<std::uint64_t>(s);
        return true;
      };
      std::uint64_t x, y;
      return as_u(a, x) && as_u(b, y) && x == y;
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  return a.type() == b.type() && a == b;
}

// Objects above this many members are compared through an index of the
// other's names, so large documents compare in linear time.
constexpr std::size_t INDEXED_OBJECT_SIZE = 16;

}  // namespace

bool json_equal(const Json& a, const Json& b) {
  // An explicit stack of pairs still to compare: nesting depth costs memory,
  // never call stack.
  std::vector<std::pair<const Json*, const Json*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->is_object() && y->is_object()) {
      if (x->size() != y->size()) return false;
      if (x->size() > INDEXED_OBJECT_SIZE) {
        std::unordered_map<std::string_view, const Json*> index;
        index.reserve(y->size());
        for (auto it = y->begin(); it != y->end(); ++it) index.emplace(it.key(), &it.value());
        for (auto it = x->begin(); it != x->end(); ++it) {
          const auto other = index.find(it.key());
          if (other == index.end()) return false;
          pending.emplace_back(&it.value(), other->second);
        }
      } else {
        for (auto it = x->begin(); it != x->end(); ++it) {
          const auto other = y->find(it.key());
          if (other == y->end()) return false;
          pending.emplace_back(&it.value(), &*other);
        }
      }
    } else if (x->is_array() && y->is_array()) {
      if (x->size() != y->size()) return false;
      for (std::size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (x->is_structured() || y->is_structured()) {
      return false;
    } else if (!scalar_equal(*x, *y)) {
      return false;
    }
  }
  return true;
}

}  // namespace tessary::core
