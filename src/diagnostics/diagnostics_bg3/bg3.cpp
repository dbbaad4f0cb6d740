// The mod-settings inspection: bounded XML parse, shape rules, UUID
// findings.

#include "diagnostics/diagnostics_bg3/bg3.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <unordered_set>

#include <pugixml.hpp>

#include "base/utf8/utf8.h"

namespace tvl::diagnostics::bg3 {

namespace {

// A shape violation: the structure failure text.
struct Unsupported {};

using Uuid = std::array<std::uint8_t, 16>;
// Mixes the two 8-byte halves of the UUID. Only the second half is multiplied, so a UUID with
// equal halves does not cancel to 0 and swapping the halves changes the result.
struct UuidHash {
  std::size_t operator()(const Uuid& u) const {
    std::uint64_t a = 0, b = 0;
    std::memcpy(&a, u.data(), 8);
    std::memcpy(&b, u.data() + 8, 8);
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};
using UuidSet = std::unordered_set<Uuid, UuidHash>;

// Cuts at the last colon, so "x:id" gives "id"; a name without a colon comes back whole.
std::string_view local_name(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Whether an element is in a namespace: a prefix, or an in-scope default
// namespace declared on it or an ancestor.
bool has_namespace(pugi::xml_node node) {
  if (std::string_view(node.name()).find(':') != std::string_view::npos) return true;
  for (auto n = node; n && n.type() == pugi::node_element; n = n.parent()) {
    // The nearest declaration decides. An empty xmlns="" cancels the default namespace, so the
    // walk ends with false even when an ancestor further up declares one.
    if (auto ns = n.attribute("xmlns")) return ns.value()[0] != '\0';
  }
  return false;
}

// Compares local names in document order, so "x:id" standing before "id" is the one returned. A
// null attribute means there was no match.
pugi::xml_attribute first_attribute(pugi::xml_node node, std::string_view local) {
  for (auto a : node.attributes())
    if (local_name(a.name()) == local) return a;
  return {};
}

bool plain_element(pugi::xml_node node, std::string_view tag) {
  return node.type() == pugi::node_element && std::string_view(node.name()) == tag && !has_namespace(node);
}

}  // namespace

namespace detail {

// An element without namespace named `tag` whose first "id" attribute is
// exactly `id`.
bool named(pugi::xml_node node, std::string_view tag, std::string_view id) {
  if (!plain_element(node, tag)) return false;
  const auto a = first_attribute(node, "id");
  return a && std::string_view(a.value()) == id;
}

// A direct text child with something other than XML white space.
bool has_text(pugi::xml_node node) {
  for (auto c : node.children()) {
    if (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata) continue;
    if (std::string_view(c.value()).find_first_not_of(" \t\r\n") != std::string_view::npos) return true;
  }
  return false;
}

// A null node gives an empty list, so a list without a "children" element can be looped over like
// an empty one.
std::vector<pugi::xml_node> elements(pugi::xml_node node) {
  std::vector<pugi::xml_node> out;
  if (!node) return out;
  for (auto c : node.children())
    if (c.type() == pugi::node_element) out.push_back(c);
  return out;
}

// The node's "children" element, or none; Unsupported when the node has
// text, an element other than "children" and "attribute", or two
// "children".
std::variant<Unsupported, pugi::xml_node> children_container(pugi::xml_node node) {
  if (has_text(node)) return Unsupported{};
  // Stays null when there is no "children" element. That is a valid result, and callers must tell
  // it apart from Unsupported.
  pugi::xml_node found;
  for (auto c : elements(node)) {
    if (plain_element(c, "children")) {
      if (found) return Unsupported{};
      found = c;
    } else if (!plain_element(c, "attribute")) {
      return Unsupported{};
    }
  }
  if (found && has_text(found)) return Unsupported{};
  return found;
}

// One foreign element among the entries rejects the whole list. A list without "children" passes
// and yields a null node, which reads as no entries.
std::variant<Unsupported, pugi::xml_node> list_entries(pugi::xml_node list, std::string_view entry_id) {
  auto container = children_container(list);
  if (std::holds_alternative<Unsupported>(container)) return Unsupported{};
  const auto children = std::get<pugi::xml_node>(container);
  for (auto e : elements(children))
    if (!named(e, "node", entry_id)) return Unsupported{};
  return children;
}

// Returns a null node when nothing matches, so the caller decides whether absence is allowed; a
// second match is Unsupported.
template <typename Test>
std::variant<Unsupported, pugi::xml_node> unique_child(pugi::xml_node parent, Test test) {
  pugi::xml_node found;
  for (auto c : elements(parent)) {
    if (!test(c)) continue;
    if (found) return Unsupported{};
    found = c;
  }
  return found;
}

enum class UuidProblem : std::uint8_t { NoAttribute, BadValue, Several };

// `problem` has meaning only while `value` is empty; on success it just keeps its default.
// `element` sets the line that a finding reports.
struct EntryUuid {
  std::optional<Uuid> value;
  UuidProblem problem = UuidProblem::BadValue;
  pugi::xml_node element;  // the UUID attribute element, or the element concerned
};

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes 32 bare hex digits or the hyphenated form, the latter also behind "urn:uuid:" or inside
// braces. The result is raw bytes, so spellings that differ only in case or hyphens compare equal.
std::optional<Uuid> parse_uuid(std::string_view s) {
  std::string digits;
  if (s.size() == 32) {
    digits = s;
  } else {
    if (s.starts_with("urn:uuid:")) s.remove_prefix(9);
    else if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
    // The length test must come first, as it keeps the four index reads in range. Once the hyphens
    // are dropped exactly 32 characters remain, which the pair loop below relies on.
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
    for (std::size_t i = 0; i < s.size(); ++i)
      if (i != 8 && i != 13 && i != 18 && i != 23) digits.push_back(s[i]);
  }
  Uuid u{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex(digits[2 * i]), lo = hex(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit of a pair is the high half: "A7" gives 10 << 4 | 7 = 167.
    u[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return u;
}

EntryUuid uuid(pugi::xml_node entry) {
  pugi::xml_node attribute;
  for (auto c : elements(entry)) {
    if (!named(c, "attribute", "UUID")) continue;
    // A second UUID attribute ends the search whatever the first one holds, and the finding points
    // at the second.
    if (attribute) return {std::nullopt, UuidProblem::Several, c};
    attribute = c;
  }
  if (!attribute) return {std::nullopt, UuidProblem::NoAttribute, entry};
  const auto value = first_attribute(attribute, "value");
  if (!value) return {std::nullopt, UuidProblem::BadValue, attribute};
  std::string_view v = utf8::trim_white_space(value.value());
  // Drops one pair of parentheses after trimming. White space inside them is not trimmed again, so
  // parse_uuid refuses it.
  if (v.size() >= 2 && v.front() == '(' && v.back() == ')') v = v.substr(1, v.size() - 2);
  auto parsed = parse_uuid(v);
  if (!parsed) return {std::nullopt, UuidProblem::BadValue, attribute};
  return {parsed, UuidProblem::BadValue, attribute};
}

}  // namespace detail

namespace {

using namespace detail;

// Counts the tree's nodes without recursion and checks what the parser
// lets pass: an attribute given twice on one element.
struct TreeCheck {
  std::size_t nodes = 0;
  bool duplicate_attribute = false;
};
TreeCheck check_tree(const pugi::xml_document& doc) {
  TreeCheck out;
  pugi::xml_node n = doc.first_child();
  while (n) {
    ++out.nodes;
    // Stops at one node over the limit, which is all inspect needs to refuse the text. The
    // duplicate flag covers only the nodes visited so far.
    if (out.nodes > MAX_NODES) return out;
    if (n.type() == pugi::node_element && n.first_attribute() && n.first_attribute().next_attribute()) {
      for (auto a = n.first_attribute(); a && !out.duplicate_attribute; a = a.next_attribute())
        for (auto b = a.next_attribute(); b; b = b.next_attribute())
          if (std::strcmp(a.name(), b.name()) == 0) {
            out.duplicate_attribute = true;
            break;
          }
    }
    // Goes down first, then sideways, then up to the nearest ancestor with a next sibling.
    // Climbing past the document gives a null node, which ends the loop.
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && !n.next_sibling()) n = n.parent();
    if (n) n = n.next_sibling();
  }
  return out;
}

// Works only because inspect parses with parse_doctype; without that flag pugixml leaves the
// declaration out of the tree.
bool has_doctype(const pugi::xml_document& doc) {
  for (auto c : doc.children())
    if (c.type() == pugi::node_doctype) return true;
  return false;
}

// The byte at which an element begins: its "<", just before its name.
std::size_t start_of(pugi::xml_node element) {
  const auto offset = static_cast<std::size_t>(element.offset_debug());
  return offset > 0 ? offset - 1 : 0;
}

// `order` is null when the file has no ModOrder, while shape always sets `mods`. Either entries
// node may be null, meaning an empty list.
struct ListNodes {
  pugi::xml_node mods;
  pugi::xml_node mods_entries;
  pugi::xml_node order;
  pugi::xml_node order_entries;
};

// Descends from save through region and root to the children container, and gives up at the first
// mismatch. Mods is required and ModOrder is optional.
std::optional<ListNodes> shape(const pugi::xml_document& doc) {
  const auto tops = elements(doc);
  if (tops.size() != 1) return std::nullopt;
  const auto save = tops.front();
  if (!plain_element(save, "save") || has_text(save) || elements(save).empty()) return std::nullopt;
  auto region = unique_child(save, [](pugi::xml_node c) { return named(c, "region", "ModuleSettings"); });
  if (std::holds_alternative<Unsupported>(region) || !std::get<pugi::xml_node>(region)) return std::nullopt;
  const auto region_node = std::get<pugi::xml_node>(region);
  const auto region_children = elements(region_node);
  if (region_children.size() != 1 || !named(region_children.front(), "node", "root") || has_text(region_node))
    return std::nullopt;
  auto container = children_container(region_children.front());
  if (std::holds_alternative<Unsupported>(container) || !std::get<pugi::xml_node>(container)) return std::nullopt;
  const auto children = std::get<pugi::xml_node>(container);
  // Nodes other than Mods and ModOrder are tolerated here, provided each is a plain "node" with a
  // non-empty id.
  for (auto c : elements(children)) {
    if (!plain_element(c, "node")) return std::nullopt;
    const auto id = first_attribute(c, "id");
    if (!id || id.value()[0] == '\0') return std::nullopt;
  }
  ListNodes out;
  auto mods = unique_child(children, [](pugi::xml_node c) { return named(c, "node", "Mods"); });
  if (std::holds_alternative<Unsupported>(mods) || !std::get<pugi::xml_node>(mods)) return std::nullopt;
  out.mods = std::get<pugi::xml_node>(mods);
  auto mods_entries = list_entries(out.mods, "ModuleShortDesc");
  if (std::holds_alternative<Unsupported>(mods_entries)) return std::nullopt;
  out.mods_entries = std::get<pugi::xml_node>(mods_entries);
  auto order = unique_child(children, [](pugi::xml_node c) { return named(c, "node", "ModOrder"); });
  if (std::holds_alternative<Unsupported>(order)) return std::nullopt;
  out.order = std::get<pugi::xml_node>(order);
  if (out.order) {
    auto order_entries = list_entries(out.order, "Module");
    if (std::holds_alternative<Unsupported>(order_entries)) return std::nullopt;
    out.order_entries = std::get<pugi::xml_node>(order_entries);
  }
  return out;
}

std::string_view sentence(bool order, UuidProblem problem) {
  switch (problem) {
    case UuidProblem::NoAttribute: return order ? "ModOrder 条目缺少 UUID 属性" : "Mods 条目缺少 UUID 属性";
    case UuidProblem::BadValue:
      return order ? "ModOrder 条目的 UUID 值缺失或格式无效" : "Mods 条目的 UUID 值缺失或格式无效";
    case UuidProblem::Several:
      return order ? "ModOrder 的同一条目包含多个 UUID 属性" : "Mods 的同一条目包含多个 UUID 属性";
  }
  return {};
}

}  // namespace

std::uint64_t PhysicalLines::at(std::size_t position) {
  const std::size_t target = std::min(position, text_.size());
  while (position_ < target) {
    const char c = text_[position_++];
    if (c == '\r') {
      ++line_;
      // Kept between calls, so a CR LF pair split by two calls still counts as one line break.
      after_cr_ = true;
    } else {
      if (c == '\n' && !after_cr_) ++line_;
      after_cr_ = false;
    }
  }
  return line_;
}

std::variant<std::string, std::vector<Finding>> inspect(std::string_view text, std::uint64_t max_findings) {
  if (text.size() > MAX_TEXT_BYTES) return std::string(OVER_LIMIT);
  pugi::xml_document doc;
  const unsigned flags = pugi::parse_default | pugi::parse_doctype;
  // Fixing the encoding as UTF-8 keeps the parser from guessing and converting, so its element
  // offsets match byte positions in `text`.
  const auto parsed = doc.load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8);
  // Checked before the parse result, so a declaration is reported as such even when the rest of
  // the text is malformed.
  if (parsed.status == pugi::status_bad_doctype || has_doctype(doc)) return std::string(HAS_DTD);
  const TreeCheck tree = check_tree(doc);
  // Also comes before the parse result: a broken text whose partial tree is already too large
  // reports the limit.
  if (tree.nodes > MAX_NODES) return std::string(OVER_LIMIT);
  if (!parsed || tree.duplicate_attribute) return std::string(MALFORMED);
  // What the parser lets pass at the top: text, or more than one root.
  for (auto c : doc.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) return std::string(MALFORMED);
  if (elements(doc).size() != 1) return std::string(MALFORMED);

  const auto lists = shape(doc);
  if (!lists) return std::string(UNSUPPORTED);
  std::vector<Finding> findings;
  // The loop below tests the limit only after adding a finding, so zero has to be handled here.
  // Structure failures are still reported in that case.
  if (max_findings == 0) return findings;

  UuidSet mod_uuids;
  // Turns false when a Mods entry has no usable UUID. An order entry could belong to that very
  // mod, so the "no match" finding is then held back for the whole file.
  bool complete = true;
  if (lists->order) {
    for (auto e : elements(lists->mods_entries)) {
      const auto u = uuid(e);
      if (u.value) mod_uuids.insert(*u.value);
      else complete = false;
    }
  }
  struct List {
    bool order;
    pugi::xml_node node;
    pugi::xml_node entries;
  };
  // The lists are visited in file order, because the findings must come out that way and
  // PhysicalLines cannot go backwards.
  std::vector<List> order_of_lists = {{false, lists->mods, lists->mods_entries}};
  if (lists->order) {
    const List o{true, lists->order, lists->order_entries};
    if (start_of(lists->order) < start_of(lists->mods)) order_of_lists.insert(order_of_lists.begin(), o);
    else order_of_lists.push_back(o);
  }
  PhysicalLines lines(text);
  for (const List& list : order_of_lists) {
    // Fresh for each list, since a UUID is expected to appear once in Mods and once in ModOrder.
    UuidSet seen;
    for (auto e : elements(list.entries)) {
      const auto u = uuid(e);
      std::optional<std::string_view> summary;
      // An entry gets at most one finding, chosen in this order: unusable UUID, repeat, no match.
      // An unmatched UUID listed twice gives "no match" at its first entry and "repeat" at its
      // second.
      if (!u.value) summary = sentence(list.order, u.problem);
      else if (!seen.insert(*u.value).second)
        summary = list.order ? "ModOrder 中的 UUID 在多个条目间重复" : "Mods 中的 UUID 在多个条目间重复";
      else if (list.order && complete && !mod_uuids.contains(*u.value))
        summary = "此文件的 ModOrder UUID 在 Mods 中没有匹配条目";
      if (!summary) continue;
      findings.push_back({std::string(*summary), lines.at(start_of(u.element))});
      if (findings.size() >= max_findings) return findings;
    }
  }
  return findings;
}

// The hook passes no limit, so it returns all findings, converted to the shared Bg3Finding type.
void register_analyzer(AnalyzerHooks& hooks) {
  hooks.bg3_inspect = [](std::string_view text) -> std::variant<std::string, std::vector<Bg3Finding>> {
    auto result = inspect(text);
    if (auto* failure = std::get_if<std::string>(&result)) return std::move(*failure);
    std::vector<Bg3Finding> out;
    for (auto& f : std::get<std::vector<Finding>>(result)) out.push_back({std::move(f.summary), f.line});
    return out;
  };
}

}  // namespace tvl::diagnostics::bg3
