// The table of columns and what is made from it: doc/hdf5-format.md's table
// of each group is exactly the one the table gives (a field added to the
// table and not to the document fails here, with the rows to paste).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "format/column_table.h"

namespace {

/// The document's name of a column's type: uint32, int32, uint32 × 5.
std::string typeName(const ColumnSpec &c) {
  std::string name = (c.kind == 'u' ? "uint" : "int") + std::to_string(8 * c.size);
  if (c.width != 1) name += " × " + std::to_string(c.width);
  return name;
}

/// A group's table as the document has it.
std::string markdownTable(const GroupSpec &g) {
  std::string table = "| dataset | type | meaning |\n|---|---|---|\n";
  for (const ColumnSpec &c : g.columns)
    table += "| `" + std::string(c.name) + "` | " + typeName(c) + " | " + c.doc + " |\n";
  return table;
}

/// The table that follows the line that begins "`/NAME`:" in `document`.
std::string documentedTable(const std::string &document, const std::string &group) {
  const std::size_t heading = document.find("\n`/" + group + "`:");
  if (heading == std::string::npos) return "(no paragraph `/" + group + "`:)";
  const std::size_t start = document.find("\n|", heading);
  const std::size_t end = document.find("\n\n", start);
  return document.substr(start + 1, end - start);
}

TEST(ColumnTable, DocumentedFieldByFieldInTheFormatsDocument) {
  std::ifstream in(SOURCE_DIR "/doc/hdf5-format.md");
  ASSERT_TRUE(in) << "doc/hdf5-format.md";
  std::stringstream document;
  document << in.rdbuf();
  for (const GroupSpec &g : GroupSpecs) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(documentedTable(document.str(), g.name), markdownTable(g));
  }
}

TEST(ColumnTable, EveryValueLiesWithinItsRow) {
  for (const GroupSpec &g : GroupSpecs)
    for (const ColumnSpec &c : g.columns) {
      SCOPED_TRACE(std::string(g.name) + "/" + c.name);
      EXPECT_LE(c.offset + rowBytes(c), g.rowSize);
      EXPECT_TRUE(c.size == 1 || c.size == 2 || c.size == 4 || c.size == 8);
      EXPECT_EQ(c.offset % c.size, 0u);
    }
}

}  // namespace
