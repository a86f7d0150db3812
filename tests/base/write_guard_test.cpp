// A place judged for a request's output keeps its folder: links planted after the judgement, on the folder's path or
// on the file's name, take the write nowhere else.
#include "base/write_guard.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "data/bar_file_writers.h"
#include "test_support.h"

namespace zeph {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using testing::write_text;

TEST(WriteGuard, ALinkPlantedAfterTheJudgementLeadsNowhere) {
  TempDir scratch, elsewhere;
  const fs::path judged = fs::canonical(scratch.path()) / "d";
  fs::create_directories(judged);
  write_text(elsewhere / "victim", "precious");
  const WriteFolders folders{scratch.path()};

  // The folder's path swapped for a link out, between the judgement and each writer's create and rename.
  auto bars = guarded_output_place(judged / "a.chunk", folders);
  auto text = guarded_output_place(judged / "victim", folders);
  ASSERT_TRUE(bars && text);
  fs::rename(judged, scratch / "kept");
  fs::create_directory_symlink(elsewhere.path(), judged);
  auto writer = BinaryFileWriter::create(std::move(*bars));
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->write_value(1.5).has_value());
  ASSERT_TRUE(writer->commit().has_value());
  ASSERT_TRUE(write_file_atomic_at(text->dir.get(), text->dir_path, text->name, "new").has_value());
  EXPECT_EQ(fs::file_size(scratch / "kept" / "a.chunk"), 8u);
  EXPECT_EQ(slurp(scratch / "kept" / "victim"), "new");
  EXPECT_EQ(slurp(elsewhere / "victim"), "precious");
  EXPECT_FALSE(fs::exists(elsewhere / "a.chunk"));

  // The file's own name turned into a link out: the rename replaces the link, never what it points to.
  const fs::path folder = scratch / "kept";
  auto named = guarded_output_place(folder / "b.chunk", folders);
  ASSERT_TRUE(named.has_value());
  fs::create_symlink(elsewhere / "victim", folder / "b.chunk");
  ASSERT_TRUE(write_file_atomic_at(named->dir.get(), named->dir_path, named->name, "bars").has_value());
  EXPECT_FALSE(fs::is_symlink(folder / "b.chunk"));
  EXPECT_EQ(slurp(folder / "b.chunk"), "bars");
  EXPECT_EQ(slurp(elsewhere / "victim"), "precious");
}

TEST(WriteGuard, StoreEntriesAreTheTableNamesAndWhatTheStoresKeepBesideThem) {
  for (const StoreFileRow& row : kStoreFiles) {
    const std::string name(row.name);
    for (const std::string& entry : {name, name + ".lock", name + ".tmp-12-3", name + ".tmp-12-b4",
                                     name + ".corrupt-1700000000000-2", name + ".live"})
      EXPECT_EQ(store_entry_owner(entry), row.name) << entry;
    for (const std::string& other : {name + "x", "x" + name, name.substr(0, name.size() - 1), std::string("datasets")})
      EXPECT_EQ(store_entry_owner(other), "") << other;
  }
}

}  // namespace
}  // namespace zeph
