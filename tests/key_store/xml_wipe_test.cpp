// The wiping release of libxml2 trees: every text the tree owns is zeroed,
// wherever libxml2 keeps it, and nothing the tree shares is touched.
#include "key_driver/store/xml_wipe.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

using velquora::store::free_doc_wiped;
using velquora::store::free_node_wiped;
using velquora::store::wipe_text;

constexpr char kSecret[] = "5ec2e75ec2e75ec2e7";

struct DocFree {
  void operator()(xmlDoc* d) const noexcept { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

DocPtr parse(const std::string& text, int options = 0) {
  return DocPtr(xmlReadMemory(text.data(), static_cast<int>(text.size()), "t.xml", nullptr,
                              options | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

std::string dump(xmlDoc* doc) {
  xmlChar* bytes = nullptr;
  int n = 0;
  xmlDocDumpMemory(doc, &bytes, &n);
  std::string out(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
  xmlFree(bytes);
  return out;
}

// Every place a key file can carry text: each fixture holds the secret once
// there, and once the document is wiped the secret is gone from it while the
// markup around it stays.
TEST(XmlWipe, ZeroesTextWhereverTheTreeHoldsIt) {
  const std::string s = kSecret;
  struct Case {
    const char* name;
    std::string file;
    int options;
    const char* kept;  // markup that must survive the wipe
  };
  const Case cases[] = {
      {"text", "<keys><key>" + s + "</key></keys>", 0, "<key>"},
      {"text split by a character reference", "<keys><key>" + s + "&#65;" + s + "</key></keys>", 0,
       "<key>"},
      {"CDATA", "<keys><![CDATA[" + s + "]]></keys>", 0, "<keys>"},
      {"comment", "<keys><!--" + s + "--></keys>", 0, "<keys>"},
      {"processing instruction", "<keys><?pi " + s + "?></keys>", 0, "<?pi"},
      {"attribute value", "<keys><key v=\"" + s + "\"/></keys>", 0, "<key v="},
      {"attribute value around an entity reference",
       "<!DOCTYPE keys [<!ENTITY e \"x\">]><keys a=\"" + s + "&e;" + s + "\"/>", 0, "<keys a="},
      {"entity declaration and its reference",
       "<!DOCTYPE keys [<!ENTITY e \"" + s + "\">]><keys><key>&e;</key></keys>", 0, "&e;"},
      {"comment before the root", "<!--" + s + "--><keys/>", 0, "<keys/>"},
      {"nested elements", "<keys><a><b><c>" + s + "</c></b></a><d>" + s + "</d></keys>", 0, "<c>"},
      {"compact parse: short text inline in the node", "<keys><k>5ec2e7</k></keys>",
       XML_PARSE_COMPACT, "<k>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DocPtr doc = parse(c.file, c.options);
    ASSERT_NE(nullptr, doc);
    const std::string before = dump(doc.get());
    ASSERT_NE(std::string::npos, before.find("5ec2e7")) << before;
    wipe_text(reinterpret_cast<xmlNode*>(doc.get()));
    const std::string after = dump(doc.get());
    EXPECT_EQ(std::string::npos, after.find("5ec2e7")) << after;
    EXPECT_NE(std::string::npos, after.find(c.kept)) << after;
  }
}

// The parser keeps short text in the document's dictionary, one string for
// every node with that text: wiping one subtree must not empty the others.
TEST(XmlWipe, LeavesDictionaryStringsAlone) {
  const DocPtr doc = parse("<keys><a>ab</a><b>ab</b></keys>");
  ASSERT_NE(nullptr, doc);
  xmlNode* a = xmlDocGetRootElement(doc.get())->children;
  xmlNode* b = a->next;
  ASSERT_NE(nullptr, doc->dict);
  ASSERT_EQ(1, xmlDictOwns(doc->dict, a->children->content)) << "the fixture must be interned";
  wipe_text(a);
  EXPECT_STREQ("ab", reinterpret_cast<const char*>(b->children->content));
  EXPECT_STREQ("a", reinterpret_cast<const char*>(a->name));
}

// Only the subtree is wiped: its siblings and its parent keep their text.
TEST(XmlWipe, StaysInsideTheSubtree) {
  const DocPtr doc =
      parse("<keys>before<a>" + std::string(kSecret) + "</a>after<b>kept</b></keys>");
  ASSERT_NE(nullptr, doc);
  xmlNode* root = xmlDocGetRootElement(doc.get());
  xmlNode* a = root->children->next;
  ASSERT_STREQ("a", reinterpret_cast<const char*>(a->name));
  wipe_text(a);
  const std::string after = dump(doc.get());
  EXPECT_NE(std::string::npos, after.find("<keys>before<a></a>after<b>kept</b></keys>")) << after;
}

// A tree nested far deeper than any stack would allow recursion for.
TEST(XmlWipe, WalksDeepTreesWithoutRecursion) {
  constexpr int kDepth = 200000;
  xmlNode* top = xmlNewNode(nullptr, BAD_CAST "keys");
  ASSERT_NE(nullptr, top);
  xmlNode* node = top;
  for (int i = 0; i < kDepth; ++i) node = xmlNewChild(node, nullptr, BAD_CAST "n", nullptr);
  xmlNode* text = xmlNewText(BAD_CAST kSecret);
  ASSERT_NE(nullptr, xmlAddChild(node, text));
  wipe_text(top);
  EXPECT_EQ(0, text->content[0]);
  EXPECT_EQ(0u, std::strlen(reinterpret_cast<const char*>(text->content)));
  free_node_wiped(top);
}

TEST(XmlWipe, NullIsNothing) {
  wipe_text(nullptr);
  free_node_wiped(nullptr);
  free_doc_wiped(nullptr);
}

}  // namespace
