// The doc-comment walk reads the siblings before a node from the child visit in progress; asked
// about a node outside any visit, it asks the tree. Both must find the same comments.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grammars.hpp"
#include "languages/mod.hpp"

namespace kiv::ast {
namespace doc_comment_walk_test {

using languages::collect_doc_comment;
using languages::for_each_child;

struct Parsed {
  TSParser* parser = ts_parser_new();
  TSTree* tree = nullptr;
  Parsed(SourceLanguage language, std::string_view source) {
    ts_parser_set_language(parser, grammar_of(language));
    tree = ts_parser_parse_string(parser, nullptr, source.data(), static_cast<std::uint32_t>(source.size()));
  }
  ~Parsed() {
    ts_tree_delete(tree);
    ts_parser_delete(parser);
  }
};

TEST(DocCommentWalk, DuringAVisitAndOutsideAnyVisitAgree) {
  struct Case {
    SourceLanguage language;
    std::string source;
  };
  const std::vector<Case> cases = {
      {SourceLanguage::Rust, "/// a\n/// b\n#[x]\nfn f() {}\n// plain\n/// c\nstruct S;\n/// d\n#[y]\n/// e\nenum E {}\n"},
      {SourceLanguage::Python, "## one\n@dec\n## two\ndef f(): pass\n# plain\n## three\nclass C: pass\n"},
      {SourceLanguage::Zig, "/// one\nfn a() void {}\n/// two\n/// three\nconst b = 1;\n"},
      {SourceLanguage::Python, "class C:\n    ## m\n    def f(self): pass\n    # plain\n    ## g\n    @d\n    def g(self): pass\n"},
      {SourceLanguage::Rust, "impl S {\n    /// a\n    fn a() {}\n    // plain\n    fn b() {}\n    /// c\n    #[x]\n    fn c() {}\n}\n"},
  };
  for (const Case& c : cases) {
    const Parsed parsed(c.language, c.source);
    std::vector<std::optional<std::string>> during;
    std::vector<TSNode> children;
    for_each_child(ts_tree_root_node(parsed.tree), [&](TSNode child) {
      // A nested visit, finished, leaves the outer one as it was.
      for_each_child(child, [](TSNode) {});
      // The child itself, then every node below it (read from the child's subtree).
      TSTreeCursor cursor = ts_tree_cursor_new(child);
      do {
        const TSNode node = ts_tree_cursor_current_node(&cursor);
        children.push_back(node);
        during.push_back(collect_doc_comment(node, c.source));
        if (ts_tree_cursor_goto_first_child(&cursor)) continue;
        while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
          if (!ts_tree_cursor_goto_parent(&cursor)) goto done;
        }
      } while (true);
    done:
      ts_tree_cursor_delete(&cursor);
    });
    std::size_t documented = 0;
    for (std::size_t i = 0; i < children.size(); ++i) {
      EXPECT_EQ(during[i], collect_doc_comment(children[i], c.source)) << c.source << " child " << i;
      if (during[i]) ++documented;
    }
    EXPECT_GE(documented, 2u) << c.source;
  }
}

}  // namespace
}  // namespace kiv::ast
