// The updater's checks on what comes from the network: version numbers, the
// release description and minisign signatures.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdlib>

#include "minisign.h"
#include "release.h"
#include "semver.h"
#include "signed_release.h"
#include "test_support.h"
#include "update_support.h"
#include "updater.h"

namespace paperwick::update {
namespace {

using paperwick::testing::TestKey;
namespace fs = std::filesystem;

// compare_versions is only required to give the right sign. The loop reduces each result to -1, 0
// or 1 and also checks the swapped order gives the opposite sign.
TEST(UpdateVersion, ComparesBySemanticVersionRules) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // The last case shows a version part may be as large as 18446744073709551615 and still parse.
  // The next test refuses one more than that.
  const Case cases[] = {
      {"0.1.4", "0.1.4", 0},
      {"0.1.5", "0.1.4", 1},
      {"0.1.10", "0.1.9", 1},  // numbers, not text
      {"0.2.0", "0.1.99", 1},
      {"1.0.0", "0.99.99", 1},
      {"1.0.0-alpha", "1.0.0", -1},  // a pre-release comes before its release
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // numeric before alphanumeric
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0+build.5", "1.0.0+build.1", 0},  // build data does not count
      {"18446744073709551615.0.0", "1.0.0", 1},
  };
  for (const Case& c : cases) {
    auto a = parse_version(c.a);
    auto b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    int got = compare_versions(*a, *b);
    EXPECT_EQ((got > 0) - (got < 0), c.want) << c.a << " vs " << c.b;
    int back = compare_versions(*b, *a);
    EXPECT_EQ((back > 0) - (back < 0), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(UpdateVersion, RefusesWhatIsNotAVersion) {
  // Refused forms: fewer or more than three numbers, leading zeros in a number or in a numeric
  // pre-release part, an empty pre-release or build part, an empty identifier, an underscore, a
  // "v" prefix, surrounding space or path pieces, a leading minus, and a number past the largest
  // accepted.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "v1.2.3", "1.2.3-",
                           "1.2.3-a..b", "1.2.3-01", "1.2.3+", "1.2.3-a_b", " 1.2.3", "1.2.3/..",
                           "../1.2.3", "18446744073709551616.0.0", "-1.2.3"}) {
    EXPECT_FALSE(parse_version(text)) << text;
  }
}

TEST(UpdateRelease, ReadsTheDescriptionAndPicksThisSystemsEntry) {
  auto release =
      parse_release(R"({"version": "0.2.0", "notes": "Faster.", "pub_date": "2026-12-01T10:00:00Z",
    "platforms": {"linux-x86_64": {"url": "https://u/a.tar.gz", "signature": "sig-a"},
                  "linux-x86_64-bundle": {"url": "https://u/b.tar.gz", "signature": "sig-b"},
                  "windows-x86_64": {"url": "https://u/c.msi", "signature": "sig-c"}}})");
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version, "0.2.0");
  EXPECT_EQ(release->notes, "Faster.");
  EXPECT_EQ(release->pub_date, "2026-12-01T10:00:00Z");
  // platform_entry first looks for "<target>-<kind>". When that key is missing it falls back to
  // the plain target, so "deb" gets the linux-x86_64 package. When neither exists, the error names
  // the combined key.
  EXPECT_EQ(platform_entry(*release, "linux-x86_64", "bundle")->url, "https://u/b.tar.gz");
  EXPECT_EQ(platform_entry(*release, "linux-x86_64", "deb")->url, "https://u/a.tar.gz");
  auto none = platform_entry(*release, "linux-aarch64", "bundle");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Paperwick 0.2.0 has no package for this system (linux-aarch64-bundle).");

  // A null "notes" reads as empty text, and an empty "platforms" object is still a valid
  // description.
  auto bare = parse_release(R"({"version": "0.2.0", "notes": null, "platforms": {}})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->notes, "");
}

// Each bad body must be refused with an error containing its reason. Matching a substring leaves
// the rest of the message free to change.
TEST(UpdateRelease, RefusesBadDescriptionsWithAReason) {
  struct Case {
    std::string body;
    std::string why;
  };
  const std::string ok_platforms =
      R"("platforms": {"linux-x86_64": {"url": "https://u/p", "signature": "s"}})";
  // The last three cases: 70000 characters of notes are refused as too long. A body one byte over
  // kMaxDescription is refused for its size even though it is only spaces. Two hundred nested
  // arrays count as unusable JSON rather than "not a JSON object".
  const Case cases[] = {
      {"not json", "The update description is not usable: "},
      {"", "The update description is not usable: "},
      {"[1, 2]", "it is not a JSON object"},
      {R"({"version": 2, )" + ok_platforms + "}", "\"version\" is not a text"},
      {R"({"version": "latest", )" + ok_platforms + "}", "\"version\" is not a version number"},
      {R"({"version": "0.2.0", "notes": ["a"], )" + ok_platforms + "}", "\"notes\" is not a text"},
      {R"({"version": "0.2.0", "pub_date": 5, )" + ok_platforms + "}",
       "\"pub_date\" is not a text"},
      {R"({"version": "0.2.0"})", "\"platforms\" is not an object"},
      {R"({"version": "0.2.0", "platforms": []})", "\"platforms\" is not an object"},
      {R"({"version": "0.2.0", "platforms": {"linux-x86_64": "https://u/p"}})", "is not an object"},
      {R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"signature": "s"}}})",
       "has no usable \"url\""},
      {R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"url": "https://u/p", "signature": 1}}})",
       "has no usable \"signature\""},
      {R"({"version": "0.2.0", "notes": ")" + std::string(70000, 'x') + "\", " + ok_platforms + "}",
       "\"notes\" is too long"},
      {std::string(kMaxDescription + 1, ' '), "it is larger than 1 MB"},
      {std::string(200, '[') + std::string(200, ']'), "The update description is not usable: "},
  };
  for (const Case& c : cases) {
    auto release = parse_release(c.body);
    ASSERT_FALSE(release) << c.body.substr(0, 80);
    EXPECT_NE(release.error().find(c.why), std::string::npos) << release.error();
  }
}

// ---- what a signature says the package is

TEST(UpdateSignedRelease, ReadsOnlyTheOneFormReleasesAreSignedIn) {
  // The trusted comment is a fixed word followed by version=, target= and kind=, in that order and
  // separated by single spaces. parse_trusted_comment must be its exact inverse, even for a
  // version with both pre-release and build parts.
  const SignedRelease release{"0.2.0", "linux-x86_64", "bundle"};
  EXPECT_EQ(trusted_comment(release),
            "paperwick-release version=0.2.0 target=linux-x86_64 kind=bundle");
  for (const SignedRelease& r : {release, SignedRelease{"1.0.0-rc.1+b7", "linux-aarch64", "deb"}})
    EXPECT_EQ(parse_trusted_comment(trusted_comment(r)), r) << trusted_comment(r);

  // Refused: any other wording, a missing, extra, repeated or reordered field, a doubled space, a
  // tab, a trailing space, a prefixed or empty version, a target that is not the two-part
  // lowercase form, and a kind other than the lowercase bundle or deb seen here.
  for (const char* comment : {
           "",
           "paperwick-release",
           "paperwick-release ",
           "timestamp:1700000000\tfile:paperwick-0.2.0-linux-x86_64.tar.gz",
           "paperwick 0.2.0 paperwick-0.2.0-linux-x86_64.tar.gz",
           "paperwick-release version=0.2.0 target=linux-x86_64",
           "paperwick-release version=0.2.0 target=linux-x86_64 kind=bundle ",
           "paperwick-release version=0.2.0 target=linux-x86_64 kind=bundle kind=deb",
           "paperwick-release version=0.2.0  target=linux-x86_64 kind=bundle",
           "paperwick-release\tversion=0.2.0 target=linux-x86_64 kind=bundle",
           "paperwick-release target=linux-x86_64 version=0.2.0 kind=bundle",
           "paperwick-release version=v0.2.0 target=linux-x86_64 kind=bundle",
           "paperwick-release version= target=linux-x86_64 kind=bundle",
           "paperwick-release version=0.2.0 target=linux kind=bundle",
           "paperwick-release version=0.2.0 target=linux-x86_64-bundle kind=bundle",
           "paperwick-release version=0.2.0 target=Linux-x86_64 kind=bundle",
           "paperwick-release version=0.2.0 target=linux-x86_64 kind=msi",
           "paperwick-release version=0.2.0 target=linux-x86_64 kind=Bundle",
           "paperwick-releasex version=0.2.0 target=linux-x86_64 kind=bundle",
           "paperwick-release version target=linux-x86_64 kind=bundle",
       }) {
    EXPECT_FALSE(parse_trusted_comment(comment)) << comment;
  }
  // The field checks pass, but the 300-character pre-release must still be refused, so parsing
  // also limits the version's length.
  EXPECT_FALSE(parse_trusted_comment("paperwick-release version=0.2.0-" + std::string(300, 'a') +
                                     " target=linux-x86_64 kind=bundle"));
}

// The package this copy asks for is the one for the processor it was built
// for, named as the bundle's file name names it (uname -m).
TEST(UpdateSignedRelease, TheTargetIsTheProcessorThisProgramWasBuiltFor) {
  utsname here{};
  ASSERT_EQ(uname(&here), 0);
  // The target is "linux-" followed by the machine name the kernel reports, and a default
  // UpdaterConfig asks for that same target.
  EXPECT_EQ(build_target(), std::string("linux-") + here.machine);
  EXPECT_EQ(UpdaterConfig{}.target, build_target());
}

// ---- signatures

struct Signed {
  // Each test gets a fresh key. The data is the same 100000 'p' bytes followed by a short tail.
  TestKey key;
  std::string data = std::string(100000, 'p') + "the package";
};

// The steps run in a fixed order: read the configured key, read the signature, hash the data, then
// verify the digest. The first failure's text is returned unchanged, so tests can compare whole
// messages.
Status check(const std::string& configured, const std::string& signature_text,
             const std::string& data) {
  auto key = parse_public_key(configured);
  if (!key) return Failure{key.error()};
  auto signature = parse_signature(signature_text);
  if (!signature) return Failure{signature.error()};
  Hasher hasher;
  hasher.update(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  return verify(*key, *signature, hasher.finish());
}

TEST(UpdateSignature, AcceptsAGoodPrehashedSignatureAsTextOrBase64) {
  Signed s;
  std::string sig = s.key.sign(s.data);
  EXPECT_TRUE(check(s.key.configured(), sig, s.data));
  // A signature is accepted as minisign's text, as base64 of that text, and with CRLF line ends.
  EXPECT_TRUE(check(s.key.configured(), paperwick::testing::to_base64(sig), s.data));
  // Windows line ends are read as well.
  std::string crlf;
  for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(check(s.key.configured(), crlf, s.data));
}

TEST(UpdateSignature, RefusesEveryBadSignatureWithItsOwnText) {
  Signed s;
  TestKey other;
  std::string good = s.key.sign(s.data);
  std::string tampered = s.data;
  // Flipping the lowest bit of one byte changes the data's digest, so verify must report a
  // mismatch.
  tampered[5] ^= 1;
  // The same key id on another key: only the signature check can tell.
  TestKey impostor;
  // The impostor signs while claiming our key id. The id comparison passes, so only the signature
  // check catches it, and the message is the package mismatch rather than "another key".
  std::string impostor_sig = impostor.sign(s.data, true, "timestamp:1\tfile:x", &s.key.id);
  // A trusted comment changed after signing.
  std::string comment_changed = good;
  // The trusted comment has its own signature, so editing it after signing gets its own message
  // instead of a package mismatch.
  comment_changed.replace(comment_changed.find("file:x"), 6, "file:y");

  struct Case {
    const char* what;
    std::string signature;
    std::string data;
    std::string want;
  };
  const std::string another_key =
      "The update is signed with another key (key ID " + key_id_text(other.id) +
      ") than the one this copy of Paperwick trusts (key ID " + key_id_text(s.key.id) + ").";
  // "our key under another key id" shows the id comparison comes before any signature check. A
  // correct signature with a foreign id is still reported as another key.
  const Case cases[] = {
      {"another key", other.sign(s.data), s.data, another_key},
      {"truncated", good.substr(0, good.size() / 2), s.data,
       "The update's signature is not a minisign signature."},
      {"cut in its last line", good.substr(0, good.size() - 10), s.data,
       "The update's signature is not a minisign signature."},
      {"empty", "", s.data, "The update's signature is not a minisign signature."},
      {"garbage", "c2lnbmF0dXJl", s.data, "The update's signature is not a minisign signature."},
      {"tampered package", good, tampered,
       "The update package does not match its signature: it was changed or damaged."},
      {"our key under another key id", s.key.sign(s.data, true, "timestamp:1\tfile:x", &other.id),
       s.data, another_key},
      {"another key under our key id", impostor_sig, s.data,
       "The update package does not match its signature: it was changed or damaged."},
      {"legacy form", s.key.sign(s.data, false), s.data,
       "The update's signature is in minisign's legacy form, which Paperwick does not accept; "
       "updates must be "
       "signed in the prehashed form."},
      {"changed trusted comment", comment_changed, s.data,
       "The update's signature has a trusted comment that Paperwick's key did not sign."},
  };
  for (const Case& c : cases) {
    Status result = check(s.key.configured(), c.signature, c.data);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.want) << c.what;
  }
}

// The expected text lists the eight bytes from last to first as uppercase hex.
TEST(UpdateSignature, KeyIdShowsAsMinisignPrintsIt) {
  KeyId id = {0x48, 0x12, 0x2B, 0x3F, 0x9B, 0xD2, 0x4D, 0xFD};
  EXPECT_EQ(key_id_text(id), "FD4DD29B3F2B1248");
}

TEST(UpdateSignature, RefusesAConfiguredKeyThatIsNotOne) {
  // Refused: empty text, text that is not base64, base64 of text that is not a key file, and a key
  // file whose key line is too short.
  for (std::string bad :
       {std::string(""), std::string("not base64!"), paperwick::testing::to_base64("hello"),
        paperwick::testing::to_base64("untrusted comment: x\nAAAA\n")}) {
    EXPECT_FALSE(parse_public_key(bad)) << bad;
  }
}

// The minisign tool's own files: its public key, a prehashed signature, and
// its legacy form.
TEST(UpdateSignature, ReadsWhatTheMinisignToolWrites) {
  // TempDataHome is used only for a private folder that is removed when the test ends.
  paperwick::testing::TempDataHome tmp;
  const fs::path dir = tmp.root();
  const std::string sec = (dir / "k.key").string(), pub = (dir / "k.pub").string();
  const std::string file = (dir / "pkg.tar.gz").string();
  paperwick::testing::write_text(file, std::string(5000, 'z'));
  // The tool's output is discarded, and system's exit status is returned for the assertions.
  auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); };
  ASSERT_EQ(run("minisign -G -W -p " + pub + " -s " + sec), 0)
      << "minisign is needed (tools/install-deps)";
  ASSERT_EQ(run("minisign -S -s " + sec + " -m " + file + " -x " + file +
                ".minisig -t 'paperwick-release version=9.9.9 target=linux-x86_64 kind=bundle'"),
            0);
  // -l writes the legacy form, which the next checks must parse and then refuse to verify.
  ASSERT_EQ(run("minisign -S -l -s " + sec + " -m " + file + " -x " + file + ".legacy"), 0);

  // The configured key is the base64 of the whole public key file as the tool wrote it.
  std::string configured = paperwick::testing::to_base64(paperwick::testing::read_text(pub));
  auto key = parse_public_key(configured);
  ASSERT_TRUE(key) << key.error();
  auto sig = parse_signature(paperwick::testing::read_text(file + ".minisig"));
  ASSERT_TRUE(sig) << sig.error();
  // The comment as tools/release has minisign write it.
  EXPECT_EQ(parse_trusted_comment(sig->trusted_comment),
            (SignedRelease{"9.9.9", "linux-x86_64", "bundle"}));
  EXPECT_TRUE(verify_file(*key, *sig, file));
  auto legacy = parse_signature(paperwick::testing::read_text(file + ".legacy"));
  ASSERT_TRUE(legacy);
  // A legacy signature parses but never verifies, even for the unchanged file and the right key.
  EXPECT_FALSE(verify_file(*key, *legacy, file));
  // Rewriting the file with different bytes of the same length must break verification, so the
  // check covers content and not just size.
  paperwick::testing::write_text(file, std::string(5000, 'y'));
  EXPECT_FALSE(verify_file(*key, *sig, file));
}

}  // namespace
}  // namespace paperwick::update
