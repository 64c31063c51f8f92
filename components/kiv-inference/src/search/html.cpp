// HTML reading for page fetches and search result pages: gumbo parses leniently, and a small
// matcher handles the selectors used here (comma lists of "tag", ".class" and "tag.class").
#include <gumbo.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "kiv/base/utf8.hpp"
#include "kiv/inference/search/web.hpp"

namespace kiv::inference {

namespace {

// One alternative of a selector list. An element fits when the tag agrees and it carries every
// listed class, so a Compound with no tag and no classes fits any element.
struct Compound {
  std::string tag;  // empty: any element
  std::vector<std::string> classes;
};
using SelectorList = std::vector<Compound>;

// Splits on commas, then each part on dots: "div.result, div.web-result" becomes {div, [result]}
// and {div, [web-result]}. Nothing is validated or lowercased, and combinators such as "div p" are
// not understood: the space would simply stay inside the tag name.
SelectorList parse_selectors(std::string_view text) {
  SelectorList out;
  std::size_t start = 0;
  // The bound is inclusive so that the last part, which has no comma after it, is still read.
  // Setting `comma` to the size then puts `start` at size + 1 and ends the loop. Empty text
  // therefore yields one empty Compound, not an empty list.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view part = text.substr(start, comma - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    Compound c;
    std::size_t dot = part.find('.');
    // Without a dot, `dot` is npos and the whole part is the tag. With a leading dot, as in
    // ".result__snippet", the tag is empty and any element may carry the class.
    c.tag = std::string(part.substr(0, dot));
    while (dot != std::string_view::npos) {
      const auto next = part.find('.', dot + 1);
      c.classes.emplace_back(part.substr(dot + 1, next == std::string_view::npos ? std::string_view::npos : next - dot - 1));
      dot = next;
    }
    out.push_back(std::move(c));
    start = comma + 1;
  }
  return out;
}

// The view is not owned: for an unknown tag it points into the HTML that was parsed, so that
// buffer has to outlive the result.
std::string_view tag_name(const GumboNode* node) {
  const GumboElement& el = node->v.element;
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  // Gumbo has no normalized name for an unknown tag, so the name is cut from the source text. The
  // call narrows `piece` in place from the whole "<name ...>" to the name, in whatever letter case
  // the page used.
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  return std::string_view(piece.data, piece.length);
}

// Compares whole tokens of the class attribute, case-sensitively. With class="result web-result",
// "result" matches, while "web" does not, as a substring search would wrongly allow.
bool has_class(const GumboNode* node, std::string_view wanted) {
  const GumboAttribute* attr = gumbo_get_attribute(&node->v.element.attributes, "class");
  if (attr == nullptr) return false;
  std::string_view classes(attr->value);
  std::size_t i = 0;
  while (i < classes.size()) {
    while (i < classes.size() && std::isspace(static_cast<unsigned char>(classes[i]))) ++i;
    std::size_t j = i;
    while (j < classes.size() && !std::isspace(static_cast<unsigned char>(classes[j]))) ++j;
    // `j > i` drops the empty token that trailing white space leaves at the end of the attribute.
    if (j > i && classes.substr(i, j - i) == wanted) return true;
    i = j;
  }
  return false;
}

// Only these two node types use the `v.element` member of the union, so this test has to come
// before any read of a tag, attribute or element child.
bool is_element(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

// The alternatives are joined by "or", the classes inside one by "and". An element that fits
// several alternatives still counts once, because the first fit returns.
bool matches(const GumboNode* node, const SelectorList& selectors) {
  if (!is_element(node)) return false;
  for (const Compound& c : selectors) {
    if (!c.tag.empty()) {
      const auto name = tag_name(node);
      // Only the element's name is lowercased here, so tags in selectors must be written in lower
      // case. The size test comes first because std::equal reads as many characters from the
      // selector's tag as the name has.
      if (name.size() != c.tag.size() ||
          !std::equal(name.begin(), name.end(), c.tag.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
        continue;
      }
    }
    if (std::all_of(c.classes.begin(), c.classes.end(), [&](const std::string& k) { return has_class(node, k); })) {
      return true;
    }
  }
  return false;
}

// Elements below `root` (not `root` itself) matching the selectors, in document order.
void select_into(const GumboNode* root, const SelectorList& selectors, std::vector<const GumboNode*>& out,
                 bool first_only) {
  if (!is_element(root) && root->type != GUMBO_NODE_DOCUMENT) return;
  const GumboVector& children =
      root->type == GUMBO_NODE_DOCUMENT ? root->v.document.children : root->v.element.children;
  // Visits the tree in pre-order. The search goes on below a match too, so with "li, p" a p inside
  // an li is listed as well as the li.
  for (unsigned i = 0; i < children.length; ++i) {
    const auto* child = static_cast<const GumboNode*>(children.data[i]);
    if (matches(child, selectors)) {
      out.push_back(child);
      if (first_only) return;
    }
    select_into(child, selectors, out, first_only);
    // Stops the loops of the outer calls once a deeper call has found the first match. This relies
    // on `out` being empty when a first_only search starts.
    if (first_only && !out.empty()) return;
  }
}

// The returned pointers belong to the parse tree and die with the Document they came from.
std::vector<const GumboNode*> select(const GumboNode* root, std::string_view selectors) {
  std::vector<const GumboNode*> out;
  select_into(root, parse_selectors(selectors), out, false);
  return out;
}

const GumboNode* select_first(const GumboNode* root, std::string_view selectors) {
  std::vector<const GumboNode*> out;
  select_into(root, parse_selectors(selectors), out, true);
  return out.empty() ? nullptr : out.front();
}

// Joins the text nodes below `node` in document order without adding separators. White space nodes
// are kept so that words parted only by them stay apart until the text is collapsed. Comments fall
// to the default case and add nothing.
void append_text(const GumboNode* node, std::string& out) {
  switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA: out += node->v.text.text; break;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
      const GumboVector& children = node->v.element.children;
      for (unsigned i = 0; i < children.length; ++i) append_text(static_cast<const GumboNode*>(children.data[i]), out);
      break;
    }
    default: break;
  }
}

// The element's text, collapsed; nothing when no text remains.
std::optional<std::string> collapse_element_text(const GumboNode* node) {
  std::string raw;
  append_text(node, raw);
  std::string text = collapse_white_space(raw);
  if (text.empty()) return std::nullopt;
  return text;
}

// Owns one gumbo parse tree for the length of a scope. Copying is deleted because two owners would
// destroy the same tree twice. Nodes must not be kept beyond the Document, nor the Document used
// beyond the HTML buffer, since gumbo's source pieces point into that buffer.
struct Document {
  explicit Document(std::string_view html)
      : output(gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size())) {}
  ~Document() { gumbo_destroy_output(&kGumboDefaultOptions, output); }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  const GumboNode* root() const { return output->document; }
  GumboOutput* output;
};

// Gives 0 to 15, or -1 for a character that is no hex digit, which form_decode uses to recognise a
// broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding of one name or value.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  // Escapes can spell any byte, so the result may not be valid UTF-8 until it is repaired here.
  return base::utf8::lossy(out);
}

// The address of a result link, or nothing when the block is to be skipped.
std::optional<std::string> result_address(std::string_view href) {
  if (href.size() < 2) return std::nullopt;
  // Absolute http and https links are taken unchanged. Of the rest only links starting with "//"
  // go on, and these must carry the real target in their `uddg` query parameter; relative links
  // are skipped.
  if (href.starts_with("http://") || href.starts_with("https://")) return std::string(href);
  if (!href.starts_with("//")) return std::nullopt;
  const std::string url = fmt::format("https://{}", href.substr(2));
  // A usable URL has a host made of host characters.
  const std::string_view rest = std::string_view(url).substr(8);
  const auto host_end = rest.find_first_of("/?#");
  const std::string_view host = rest.substr(0, host_end);
  if (host.empty() || host.find_first_of(" \t\r\n<>\"\\^`{|}") != std::string_view::npos) return std::nullopt;
  const auto q = url.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view query = std::string_view(url).substr(q + 1);
  query = query.substr(0, query.find('#'));
  std::size_t start = 0;
  // Walks the '&'-separated pairs, with the same inclusive bound as parse_selectors. Splitting
  // comes before decoding, so an escaped "%26" inside a value does not end it: "q=a&uddg=b%2Fc"
  // gives "b/c". The first `uddg` decides, and an empty one gives nothing.
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view pair = query.substr(start, amp - start);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      const std::string name = form_decode(pair.substr(0, eq));
      if (name == "uddg") {
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        if (value.empty()) return std::nullopt;
        return value;
      }
    }
    start = amp + 1;
  }
  return std::nullopt;
}

// Lets callers look up a member without first checking that the value is an object; anything else
// counts as the member being absent.
const json::Value* member(const json::Value& v, std::string_view name) { return v.is_object() ? v.find(name) : nullptr; }

// Turns a JSON answer into hits; the two services differ only in the names of the snippet and date
// members. A missing or non-array "results" gives an empty response, not an error.
SearchResponse json_search_response(std::string query, const json::Value& answer, std::string_view snippet_member,
                                    std::string_view date_member, std::string source) {
  SearchResponse out{std::move(query), {}, std::move(source)};
  const json::Value* results = member(answer, "results");
  if (results == nullptr || !results->is_array()) return out;
  for (const json::Value& item : results->as_array()) {
    const json::Value* url = member(item, "url");
    // A hit without a non-empty address is dropped. The other members are optional, and one of the
    // wrong type is ignored without losing the hit.
    if (url == nullptr || !url->is_string() || url->as_string().empty()) continue;
    SearchHit hit;
    hit.url = url->as_string();
    if (const auto* t = member(item, "title"); t && t->is_string()) hit.title = t->as_string();
    if (const auto* s = member(item, snippet_member); s && s->is_string()) hit.snippet = s->as_string();
    if (const auto* s = member(item, "score"); s && s->is_number()) hit.score = s->as_f64();
    if (const auto* d = member(item, date_member); d && d->is_string()) hit.published_date = d->as_string();
    out.results.push_back(std::move(hit));
  }
  return out;
}

}  // namespace

// A blank is only noted when seen and written before the next visible character, so none is left
// at either end: "  a \n b " becomes "a b". White space is judged by code point, not by byte, and
// invalid sequences are copied through.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto d = base::utf8::decode(text, i);
    if (d.valid && base::utf8::is_white_space(d.code_point)) {
      // While nothing has been written yet this stays false, which is what drops leading white
      // space.
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out += ' ';
      pending_blank = false;
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

// Guesses from the markup when the content type does not settle it. The search ignores ASCII
// letter case and finds a marker anywhere in the searched part, not only at its start.
bool looks_like_html(std::string_view body) {
  std::string_view head = body;
  if (body.size() > 512) {
    const auto c = static_cast<unsigned char>(body[512]);
    // Bytes of the form 10xxxxxx continue a UTF-8 character. The body is cut to 512 bytes only
    // when the cut falls between characters; otherwise the whole body is searched.
    if ((c & 0xC0) != 0x80) head = body.substr(0, 512);
  }
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower.find("<!doctype html") != std::string::npos || lower.find("<html") != std::string::npos ||
         lower.find("<body") != std::string::npos;
}

// The title is copied into its own string before `doc` is destroyed. No title element and a blank
// one both give nothing.
std::optional<std::string> html_page_title(std::string_view html) {
  Document doc(html);
  const GumboNode* title = select_first(doc.root(), "title");
  return title ? collapse_element_text(title) : std::nullopt;
}

// Gives one line per block element that has text, in document order. Text outside the listed
// elements is left out as long as any of them yields something.
std::string extract_page_text(std::string_view html) {
  Document doc(html);
  std::string out;
  for (const GumboNode* node :
       select(doc.root(), "p, li, h1, h2, h3, h4, h5, h6, blockquote, td, th, caption, figcaption, dd, dt, pre")) {
    if (auto text = collapse_element_text(node)) {
      if (!out.empty()) out += '\n';
      out += *text;
    }
  }
  // Pages built without such blocks, for example from bare div elements, fall back to the whole
  // body's text as a single line.
  if (!out.empty()) return out;
  const GumboNode* body = select_first(doc.root(), "body");
  if (body == nullptr) return {};
  return collapse_element_text(body).value_or(std::string());
}

SearchResponse tavily_search_response(std::string query, const json::Value& answer) {
  return json_search_response(std::move(query), answer, "content", "published_date", "tavily");
}

SearchResponse hosted_search_response(std::string query, const json::Value& answer) {
  return json_search_response(std::move(query), answer, "snippet", "publishedDate", "zembrix");
}

// Reads hits from the result page's markup and depends on its class names; a page without them
// gives an empty list, not an error.
SearchResponse parse_html_search_results(std::string query, std::string_view html, std::uint32_t limit) {
  SearchResponse out{std::move(query), {}, "duckduckgo"};
  Document doc(html);
  for (const GumboNode* block : select(doc.root(), "div.result, div.web-result")) {
    // Counts hits kept, not blocks seen, so skipped blocks do not use up the limit. A limit of 0
    // gives no hits.
    if (out.results.size() >= limit) break;
    const GumboNode* link = select_first(block, "a.result__a");
    if (link == nullptr) continue;
    const GumboAttribute* href = gumbo_get_attribute(&link->v.element.attributes, "href");
    // A link without an href is passed on as empty text, which result_address refuses, so the
    // block is skipped.
    auto address = result_address(href ? std::string_view(href->value) : std::string_view());
    if (!address) continue;
    SearchHit hit;
    hit.url = std::move(*address);
    hit.title = collapse_element_text(link).value_or(std::string());
    // Both alternatives are tried on each element in turn, so the first element with the class
    // wins, whether or not it is a link. A missing snippet does not cost the hit.
    if (const GumboNode* snippet = select_first(block, "a.result__snippet, .result__snippet")) {
      hit.snippet = collapse_element_text(snippet).value_or(std::string());
    }
    out.results.push_back(std::move(hit));
  }
  return out;
}

}  // namespace kiv::inference
