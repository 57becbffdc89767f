// The key store's internals: key-file parsing, the two record searches, the
// key text of a record and the volatile key tree root.
#include <gtest/gtest.h>
#include <libxml/tree.h>

#include <string>

#include "key_driver/store/key_file.h"
#include "key_driver/store/key_record.h"
#include "key_store/key_file_fixture.h"

namespace {

using velquora::store::find_node_from_input_root;
using velquora::store::getRawKeyFromNode;
using velquora::store::getTmpTreeRootNode;
using velquora::store::read_key_file;
using velquora::store::XmlDocPtr;

// A cast only: null stays null, so an absent search term in a table reaches the search as null.
const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// The `id` attribute that fixtures give their records, to tell which one a
// search returned; "-" for none.
std::string id_of(xmlNode* record) {
  if (record == nullptr) return "-";
  // xmlGetProp returns a copy that the caller owns, so the text goes into the string before the
  // copy is freed.
  xmlChar* id = xmlGetProp(record, X("id"));
  const std::string out = id != nullptr ? reinterpret_cast<const char*>(id) : "(no id)";
  xmlFree(id);
  return out;
}

class RecordSearchTest : public velquora_test::KeyFileTest {
 protected:
  // Each call overwrites the same file. A failed parse is recorded but doesn't end the test,
  // because ASSERT macros need a function returning void; callers therefore check the result for
  // null themselves.
  XmlDocPtr load(const std::string& text) {
    write_file("keys.xml", text);
    XmlDocPtr doc = read_key_file(velquora::store::Store{}, "keys.xml");
    EXPECT_NE(nullptr, doc) << text;
    return doc;
  }
};

// A null uid, key name or handle means that the term is not given, which differs from an empty
// string: an empty uid is a given term that matches nothing.
struct SearchCase {
  const char* name;
  const char* document;
  const char* uid;
  const char* key_name;
  const char* handle;
  const char* expected_id;  // "-": nothing found
};

TEST_F(RecordSearchTest, FindsTheFirstMatchingRecordInDocumentOrder) {
  // The cases fix these rules. Children are taken in order, and the key name counts only after a
  // matching uid: name n before uid U finds nothing, while uids V, U and then n match. A child
  // with the wrong text doesn't rule its record out. The handle is used only when the uid is null,
  // so uid V with handle 1 finds B, whose handle is 2. Texts compare exactly, and a record's
  // inside is not searched for further records.
  const SearchCase cases[] = {
      {"direct child of the root",
       "<r><key_content id='A'><uid>U</uid><key_name>n</key_name><handle>1</handle></key_content></r>",
       "U", "n", nullptr, "A"},
      {"grouped in a sub-element",
       "<r><group><key_content id='A'><uid>U</uid><key_name>n</key_name></key_content></group></r>",
       "U", "n", nullptr, "A"},
      {"after a deep subtree",
       "<r><a><b><c><x/></c></b></a><key_content id='B'><uid>U</uid><key_name>n</key_name>"
       "</key_content></r>",
       "U", "n", nullptr, "B"},
      {"a record inside a record is not searched",
       "<r><key_content id='O'><uid>V</uid><key_content id='I'><uid>U</uid>"
       "<key_name>n</key_name></key_content></key_content></r>",
       "U", "n", nullptr, "-"},
      {"the root is a record",
       "<key_content id='R'><uid>U</uid><key_name>n</key_name><key_content id='I'><uid>U</uid>"
       "<key_name>m</key_name></key_content></key_content>",
       "U", "n", nullptr, "R"},
      {"inside a root record nothing else is found",
       "<key_content id='R'><uid>U</uid><key_name>n</key_name><key_content id='I'><uid>U</uid>"
       "<key_name>m</key_name></key_content></key_content>",
       "U", "m", nullptr, "-"},
      {"key name before the uid",
       "<r><key_content id='A'><key_name>n</key_name><uid>U</uid><handle>3</handle>"
       "</key_content></r>",
       "U", "n", nullptr, "-"},
      {"key name before the uid, found by handle",
       "<r><key_content id='A'><key_name>n</key_name><uid>U</uid><handle>3</handle>"
       "</key_content></r>",
       nullptr, nullptr, "3", "A"},
      {"duplicates: the first wins",
       "<r><key_content id='A'><uid>U</uid><key_name>n</key_name></key_content>"
       "<key_content id='B'><uid>U</uid><key_name>n</key_name></key_content></r>",
       "U", "n", nullptr, "A"},
      {"null key name: the uid's first record",
       "<r><key_content id='A'><uid>V</uid><key_name>n</key_name></key_content>"
       "<key_content id='B'><uid>U</uid><key_name>m</key_name></key_content>"
       "<key_content id='C'><uid>U</uid><key_name>n</key_name></key_content></r>",
       "U", nullptr, nullptr, "B"},
      {"uid with surrounding whitespace",
       "<r><key_content id='A'><uid> U </uid><key_name>n</key_name></key_content></r>", "U", "n",
       nullptr, "-"},
      {"uid in another letter case",
       "<r><key_content id='A'><uid>u</uid><key_name>n</key_name></key_content></r>", "U", "n",
       nullptr, "-"},
      {"handle 7 is not 07",
       "<r><key_content id='A'><handle>07</handle></key_content>"
       "<key_content id='B'><handle>7</handle></key_content></r>",
       nullptr, nullptr, "7", "B"},
      {"empty uid does not match and does not stop the search",
       "<r><key_content id='A'><uid></uid><key_name>n</key_name></key_content>"
       "<key_content id='B'><uid>U</uid><key_name>n</key_name></key_content></r>",
       "U", "n", nullptr, "B"},
      {"empty uid never matches an empty search",
       "<r><key_content id='A'><uid/><key_name>n</key_name></key_content></r>", "", "n", nullptr,
       "-"},
      {"a later uid child with the right text",
       "<r><key_content id='A'><uid>V</uid><uid>U</uid><key_name>n</key_name></key_content></r>",
       "U", "n", nullptr, "A"},
      {"a later key name child",
       "<r><key_content id='A'><uid>U</uid><key_name>m</key_name><key_name>n</key_name>"
       "</key_content></r>",
       "U", "n", nullptr, "A"},
      {"character references are decoded",
       "<r><key_content id='A'><uid>&#85;</uid><key_name>a&amp;b</key_name></key_content></r>",
       "U", "a&b", nullptr, "A"},
      {"CDATA is text",
       "<r><key_content id='A'><uid><![CDATA[U]]></uid><key_name>n</key_name></key_content></r>",
       "U", "n", nullptr, "A"},
      {"only the first child node is the text",
       "<r><key_content id='A'><uid>U<x/>V</uid><key_name>n</key_name></key_content></r>", "UV",
       "n", nullptr, "-"},
      {"a comment first carries no text",
       "<r><key_content id='A'><uid><!--U-->V</uid><key_name>n</key_name></key_content></r>", "U",
       "n", nullptr, "-"},
      {"fields are elements, not processing instructions",
       "<r><key_content id='A'><?uid U?><key_name>n</key_name></key_content></r>", "U", "n",
       nullptr, "-"},
      {"records in entity content are not searched",
       "<!DOCTYPE r [<!ENTITY recs \"<key_content id='E'><uid>U</uid><key_name>n</key_name>"
       "</key_content>\">]><r>&recs;</r>",
       "U", "n", nullptr, "-"},
      {"the handle may stand anywhere in the record",
       "<r><key_content id='A'><handle>1</handle></key_content><key_content id='B'><uid>U</uid>"
       "<key>ab</key><handle>2</handle></key_content></r>",
       nullptr, nullptr, "2", "B"},
      {"neither uid nor handle",
       "<r><key_content id='A'><uid>U</uid><handle>1</handle></key_content></r>", nullptr, "n",
       nullptr, "-"},
      {"uid search wins over a handle",
       "<r><key_content id='A'><uid>U</uid><handle>1</handle></key_content>"
       "<key_content id='B'><uid>V</uid><handle>2</handle></key_content></r>",
       "V", nullptr, "1", "B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The document owns the nodes, so it has to live until the id of the found record has been
    // read.
    const XmlDocPtr doc = load(c.document);
    ASSERT_NE(nullptr, doc);
    // The search takes uid, handle, key name, while the table lists uid, key name, handle. All
    // three have the same type, so a swap would compile and search for the wrong thing.
    xmlNode* found = find_node_from_input_root(xmlDocGetRootElement(doc.get()), X(c.uid),
                                               X(c.handle), X(c.key_name));
    EXPECT_EQ(c.expected_id, id_of(found));
  }
}

TEST_F(RecordSearchTest, SearchesTheStartNodeAndItsFollowingSiblingsOnly) {
  const XmlDocPtr doc = load(
      "<r><key_content id='A'><uid>U</uid></key_content><g><key_content id='B'><uid>U</uid>"
      "</key_content><key_content id='C'><uid>V</uid></key_content></g>"
      "<key_content id='D'><uid>W</uid></key_content></r>");
  // The text has no whitespace between elements, so the root's first child is record A and the
  // next one is the group g. A space or line break there would add a text node and shift this
  // step.
  xmlNode* group = xmlDocGetRootElement(doc.get())->children->next;
  xmlNode* b = group->children;
  EXPECT_EQ("B", id_of(find_node_from_input_root(b, X("U"), nullptr, nullptr)));
  // The search starts at C, whose uid is V. B matches U but stands before it.
  EXPECT_EQ("-", id_of(find_node_from_input_root(b->next, X("U"), nullptr, nullptr)))
      << "an earlier sibling was searched";
  // D has uid W but is a sibling of the group, one level above the start node.
  EXPECT_EQ("-", id_of(find_node_from_input_root(b, X("W"), nullptr, nullptr)))
      << "the search left the start level";
  // Started at the group, the search passes B and C inside it and goes on to D, the group's
  // following sibling.
  EXPECT_EQ("D", id_of(find_node_from_input_root(group, X("W"), nullptr, nullptr)));
  // A null start node is an empty search and gives null.
  EXPECT_EQ("-", id_of(find_node_from_input_root(nullptr, X("U"), nullptr, nullptr)));
}

TEST_F(RecordSearchTest, KeyTextIsTheFirstKeyChildWithAChildNode) {
  struct Case {
    const char* name;
    const char* record;
    const char* key_text;  // nullptr: none
  };
  // A key element without child nodes is passed over, so an empty one before ef01 yields ef01. The
  // first key with any child node settles the result, even when that child is not text: an element
  // or a comment there gives null although a later key holds ef01. Whitespace is kept, and the
  // element name must match in full, so keys is not key.
  const Case cases[] = {
      {"one key", "<key_content><key>abcd</key></key_content>", "abcd"},
      {"empty key first", "<key_content><key></key><key>ef01</key></key_content>", "ef01"},
      {"self-closed key first", "<key_content><key/><key>ef01</key></key_content>", "ef01"},
      {"no key child", "<key_content><uid>U</uid></key_content>", nullptr},
      {"text taken as it is", "<key_content><key> ab\n</key></key_content>", " ab\n"},
      {"a first key with a non-text child decides",
       "<key_content><key><x/></key><key>ef01</key></key_content>", nullptr},
      {"a first key holding a comment decides",
       "<key_content><key><!--ab--></key><key>ef01</key></key_content>", nullptr},
      {"other children are passed over",
       "<key_content><keys>00</keys><uid>U</uid><key>12</key></key_content>", "12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const XmlDocPtr doc = load(c.record);
    ASSERT_NE(nullptr, doc);
    // The text is not freed here, and the document stays alive while it is compared.
    const xmlChar* text = getRawKeyFromNode(xmlDocGetRootElement(doc.get()));
    if (c.key_text == nullptr) {
      EXPECT_EQ(nullptr, text);
    } else {
      ASSERT_NE(nullptr, text);
      EXPECT_STREQ(c.key_text, reinterpret_cast<const char*>(text));
    }
  }
  // A null record gives null, the same result as a record without key text.
  EXPECT_EQ(nullptr, getRawKeyFromNode(nullptr));
}

TEST_F(RecordSearchTest, ParsingKeepsWhitespaceAndFailsCleanly) {
  const XmlDocPtr doc = load("<?xml version=\"1.0\"?>\n<r>\n  <key_content/>\n</r>\n");
  ASSERT_NE(nullptr, doc);
  // The line break and two spaces before the record are kept as a text node, so the root's first
  // child is that node and not key_content. Code that walks children must expect such nodes.
  const xmlNode* first = xmlDocGetRootElement(doc.get())->children;
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(XML_TEXT_NODE, first->type);
  EXPECT_STREQ("\n  ", reinterpret_cast<const char*>(first->content));

  // A missing file, an unclosed element and a document without a root all give the same null, so a
  // caller can't tell them apart by the result.
  EXPECT_EQ(nullptr, read_key_file(velquora::store::Store{}, "absent.xml"));
  write_file("broken.xml", "<r>");
  EXPECT_EQ(nullptr, read_key_file(velquora::store::Store{}, "broken.xml"));
  write_file("no_root.xml", "<?xml version=\"1.0\"?>\n");
  EXPECT_EQ(nullptr, read_key_file(velquora::store::Store{}, "no_root.xml"));
}

// Needs no fixture, because the tree root exists in memory without any key file.
TEST(TmpTreeRoot, OneElementWithoutADocument) {
  xmlNode* root = getTmpTreeRootNode();
  ASSERT_NE(nullptr, root);
  // Both calls return the same node, so whatever is added to it stays visible to later callers in
  // the process.
  EXPECT_EQ(root, getTmpTreeRootNode());
  EXPECT_EQ(XML_ELEMENT_NODE, root->type);
  EXPECT_STREQ("tmp_tree_root", reinterpret_cast<const char*>(root->name));
  // With no owning document, the root isn't released by freeing one, and code handling its records
  // can't rely on a doc pointer.
  EXPECT_EQ(nullptr, root->doc);
  EXPECT_EQ(nullptr, root->parent);
  EXPECT_EQ(nullptr, root->ns);

  // Its records are found by both searches.
  xmlNode* record = xmlNewChild(root, nullptr, X("key_content"), nullptr);
  // The new record is attached under the shared root, with its handle and key as children holding
  // one text node each, the shape that the searches read.
  xmlNewChild(record, nullptr, X("handle"), X("5"));
  xmlNewChild(record, nullptr, X("key"), X("abcd"));
  // The search starts at the root element itself and goes down into it to reach the record. With
  // handle 6 it finds nothing and returns null, not the root.
  EXPECT_EQ(record, find_node_from_input_root(root, nullptr, X("5"), nullptr));
  EXPECT_EQ(nullptr, find_node_from_input_root(root, nullptr, X("6"), nullptr));
  EXPECT_STREQ("abcd", reinterpret_cast<const char*>(getRawKeyFromNode(record)));
  // Unlinking has to come before freeing: xmlFreeNode releases the record and its children but
  // doesn't detach it, so the shared root would keep a pointer to freed memory.
  xmlUnlinkNode(record);
  xmlFreeNode(record);
}

}  // namespace
