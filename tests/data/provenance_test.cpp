// Dataset provenance: the digest, the sidecar's declarations and checks, and the record's JSON forms.
#include "data/provenance.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "data/dataset_reader.h"
#include "test_support.h"

namespace zeph {
namespace {

using testing::TempDir;
using testing::write_text;

// SHA-256 of "abc".
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF, which a plain char may hold.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(DatasetProvenance, WithoutSidecarOnlyTheDigestAndTheLoaderValues) {
  TempDir dir;
  const std::string path = (dir / "d.csv").string();
  // The content is not a CSV at all. dataset_provenance hashes the bytes but does not parse them:
  // row count, first and last timestamps and columns are recorded as the caller passes them in.
  write_text(path, "abc");
  auto p = dataset_provenance(path, 2, 10, 20, {"a", "b"});
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->dataset_sha256, kAbc);
  // Without a sidecar these fields are empty optionals, not empty texts, and the JSON form below
  // writes them as null instead of leaving them out.
  EXPECT_EQ(p->feature_spec_version, std::nullopt);
  EXPECT_EQ(p->feature_spec_hash, std::nullopt);
  EXPECT_EQ(p->generator_sha256, std::nullopt);
  EXPECT_EQ(p->metadata_path, std::nullopt);
  EXPECT_EQ(p->row_count, 2u);
  EXPECT_EQ(p->first_timestamp, 10);
  EXPECT_EQ(p->last_timestamp, 20);
  EXPECT_EQ(p->columns, (std::vector<std::string>{"a", "b"}));
  // The whole text is compared, so the names and the order of the fields are fixed here as well.
  // Stored records depend on both, as the array form goes by position.
  EXPECT_EQ(to_json(*p),
            R"({"dataset_sha256":")" + kAbc +
                R"(","feature_spec_version":null,"feature_spec_hash":null,"generator_sha256":null,"row_count":2,)"
                R"("first_timestamp":10,"last_timestamp":20,"columns":["a","b"],"metadata_path":null})");

  // Same file, same record; one byte changed, another digest.
  EXPECT_EQ(*dataset_provenance(path, 2, 10, 20, {"a", "b"}), *p);
  // The new content has the same length as the old, so a record that relied on file size would not
  // notice the change.
  write_text(path, "abd");
  EXPECT_NE(dataset_provenance(path, 2, 10, 20, {})->dataset_sha256, kAbc);
}

// One sidecar text with the outcome it should give. The last three fields hold the expected
// declarations; left out, they mean that the record must have none.
struct SidecarCase {
  const char* what;
  std::string sidecar;
  std::string error;      // empty: accepted
  bool metadata = false;  // metadata_path set
  std::optional<std::string> spec_version = {}, spec_hash = {}, generator = {};
};

TEST(DatasetProvenance, SidecarDeclarations) {
  // Has the length and alphabet of a real digest, so it is refused for its value and not for its
  // shape.
  const std::string wrong(64, '0');
  // A template: {} takes the declared digest, while the actual one is already filled in. It is put
  // together at run time, so the format calls must wrap it in fmt::runtime.
  const std::string mismatch = "dataset metadata hash mismatch: sidecar declares {}, actual file is " + kAbc;
  // The digest to check is csv_sha256 if that is a string, otherwise dataset_sha256 if that is
  // one; so 5 or null falls through to the second key, while a matching csv_sha256 hides a wrong
  // dataset_sha256. The comparison is exact, letter case included. A sidecar that is valid JSON
  // but no object is passed over without an error, and its path is not recorded.
  const std::vector<SidecarCase> cases = {
      {"only feature_spec_hash", R"({"feature_spec_hash":"abc"})", "", true, std::nullopt, "abc", std::nullopt},
      {"matching csv_sha256 and all texts",
       R"({"csv_sha256":")" + kAbc +
           R"(","feature_spec_version":"v2","feature_spec_hash":"h","generator_sha256":"g","x":1})",
       "", true, "v2", "h", "g"},
      {"wrong csv_sha256", R"({"csv_sha256":")" + wrong + R"("})", fmt::format(fmt::runtime(mismatch), wrong)},
      {"upper-case digest never matches", R"({"csv_sha256":")" + upper(kAbc) + R"("})",
       fmt::format(fmt::runtime(mismatch), upper(kAbc))},
      {"dataset_sha256 when csv_sha256 is no string", R"({"csv_sha256":5,"dataset_sha256":")" + kAbc + R"("})", "",
       true},
      {"wrong dataset_sha256 checked too", R"({"csv_sha256":null,"dataset_sha256":"x"})",
       fmt::format(fmt::runtime(mismatch), "x")},
      {"csv_sha256 wins over dataset_sha256", R"({"csv_sha256":")" + kAbc + R"(","dataset_sha256":"x"})", "", true},
      {"non-string texts count as absent",
       R"({"feature_spec_version":1,"feature_spec_hash":{},"generator_sha256":null})", "", true},
      {"array: nothing read, nothing checked", R"(["csv_sha256", "x"])", "", false},
      {"string value: nothing read", R"("csv_sha256")", "", false},
      {"white space after the value", "{}\n\n", "", true},
  };
  for (const SidecarCase& c : cases) {
    // Each case gets its own folder, so no sidecar is left over from the case before.
    TempDir dir;
    const std::string path = (dir / "d.chunk").string();
    write_text(path, "abc");
    // The suffix is added to the full file name and does not replace the extension: d.chunk has
    // its sidecar at d.chunk.meta.json.
    write_text(path + ".meta.json", c.sidecar);
    auto p = dataset_provenance(path, 0, std::nullopt, std::nullopt, {});
    // A refused sidecar refuses the whole record; there is no partial result with just the digest,
    // so the remaining checks are skipped.
    if (!c.error.empty()) {
      ASSERT_FALSE(p.has_value()) << c.what;
      EXPECT_EQ(p.error(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.what << ": " << p.error();
    EXPECT_EQ(p->dataset_sha256, kAbc) << c.what;
    // The path is set once an object has been read, even if it declares nothing, as with "{}"
    // followed by line breaks.
    EXPECT_EQ(p->metadata_path, c.metadata ? std::optional(path + ".meta.json") : std::nullopt) << c.what;
    EXPECT_EQ(p->feature_spec_version, c.spec_version) << c.what;
    EXPECT_EQ(p->feature_spec_hash, c.spec_hash) << c.what;
    EXPECT_EQ(p->generator_sha256, c.generator) << c.what;
  }
}

TEST(DatasetProvenance, UnreadableInputsRefuseTheLoad) {
  TempDir dir;
  const std::string path = (dir / "d.csv").string();
  write_text(path, "abc");
  const std::string meta = path + ".meta.json";

  // A complete value followed by more text is refused, whereas white space after the value was
  // accepted in the table above.
  write_text(meta, "{\"a\":1} x");
  auto trailing = dataset_provenance(path, 0, {}, {}, {});
  ASSERT_FALSE(trailing.has_value());
  // rfind with position 0 tests whether the message starts with this text. What the JSON reader
  // adds after the colon is left open.
  EXPECT_EQ(trailing.error().rfind(fmt::format("invalid dataset metadata {}: ", meta), 0), 0u) << trailing.error();

  // A sidecar that breaks off is an error too. It is not treated like a missing one, since that
  // would silently drop a digest it may have declared.
  write_text(meta, "{\"a\":");
  EXPECT_FALSE(dataset_provenance(path, 0, {}, {}, {}).has_value());

  // A directory of the sidecar's name is no sidecar.
  std::filesystem::remove(meta);
  // The file has to go first, as a directory cannot be created under a name already taken by a
  // file. The record then looks as if there were no sidecar.
  std::filesystem::create_directory(meta);
  auto dir_meta = dataset_provenance(path, 0, {}, {}, {});
  ASSERT_TRUE(dir_meta.has_value()) << dir_meta.error();
  EXPECT_EQ(dir_meta->metadata_path, std::nullopt);

  // Here the dataset itself is missing, so there is nothing to hash and the system's error is
  // reported with its number.
  const std::string missing = (dir / "gone.csv").string();
  EXPECT_EQ(dataset_provenance(missing, 0, {}, {}, {}).error(),
            "cannot hash dataset: No such file or directory (os error 2)");
}

TEST(DatasetProvenance, DigestOfTheParsedBytesMeetsTheSidecar) {
  TempDir dir;
  const std::string path = (dir / "d.csv").string();
  write_text(path, "timestamp,open,high,low,close,volume,f\n1,10,11,9,10,5,0.5\n2,10,11,9,10,5,0.25\n");
  // The loader computes a digest of the bytes it parses. The comparison below shows that it equals
  // the digest of the file as it lies on disk, so either one can be checked against a sidecar.
  auto loaded = load_dataset_file(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  auto from_file = dataset_provenance(path, 2, 1, 2, {"f"});
  ASSERT_TRUE(from_file.has_value());
  EXPECT_EQ(loaded->sha256, *from_file->dataset_sha256);

  write_text(path + ".meta.json", R"({"csv_sha256":")" + loaded->sha256 + R"("})");
  // Takes the digest from the caller instead of hashing the file again, but applies the same
  // sidecar check and fills in the same record.
  auto ok = dataset_provenance_with_digest(path, loaded->sha256, 2, 1, 2, {"f"});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->metadata_path, path + ".meta.json");

  // The file changed after it was parsed: the declaration no longer describes what was loaded.
  const std::string other = sha256_hex("something else");
  EXPECT_EQ(
      dataset_provenance_with_digest(path, other, 2, 1, 2, {}).error(),
      fmt::format("dataset metadata hash mismatch: sidecar declares {}, actual file is {}", loaded->sha256, other));
}

TEST(DatasetProvenance, StoredForms) {
  // Unknown keys are skipped and absent ones keep their defaults, so a record with a single known
  // field can still be read. The comparison with a default record covers all the other fields.
  auto only_count = read_json<DatasetProvenance>(R"({"row_count":5,"unknown":[1]})");
  ASSERT_TRUE(only_count.has_value()) << only_count.error().text();
  DatasetProvenance want;
  want.row_count = 5;
  EXPECT_EQ(*only_count, want);

  // Eight values for nine places: the order is that of the JSON object, and the place left out at
  // the end, metadata_path, stays empty. Negative timestamps are allowed.
  auto positional = read_json<DatasetProvenance>(R"(["d", null, "h", null, 3, -1, 9, ["x"]])");
  ASSERT_TRUE(positional.has_value()) << positional.error().text();
  EXPECT_EQ(positional->dataset_sha256, "d");
  EXPECT_EQ(positional->feature_spec_hash, "h");
  EXPECT_EQ(positional->row_count, 3u);
  EXPECT_EQ(positional->first_timestamp, -1);
  EXPECT_EQ(positional->last_timestamp, 9);
  EXPECT_EQ(positional->columns, std::vector<std::string>{"x"});
  EXPECT_EQ(positional->metadata_path, std::nullopt);

  // Taken to the limit, an array with no elements is a valid record made of defaults.
  EXPECT_TRUE(read_json<DatasetProvenance>("[]").has_value());

  // Unlike an unknown key, a repeated one is an error; neither the first nor the last value wins.
  auto dup = read_json<DatasetProvenance>(R"({"row_count":1,"row_count":2})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().message.find("duplicate field `row_count`"), std::string::npos) << dup.error().text();

  // Each field is set, and to a value of its own, so the round trip would reveal two fields
  // swapped or one lost between writing and reading.
  DatasetProvenance full{"a", "b", "c", "d", 7, 1, 2, {"x", "y"}, "m"};
  auto back = read_json<DatasetProvenance>(to_json(full));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, full);
}

}  // namespace
}  // namespace zeph
