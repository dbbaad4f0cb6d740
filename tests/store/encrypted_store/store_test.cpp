// The encrypted credential store on real files in a temporary control root.
// The key file and the store file are untrusted input on every start, so
// these tests also run under the sanitizers.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <csignal>
#include <regex>
#include <thread>

#include "store/encrypted_store/encrypted_store.h"
#include "test_support.h"
#include "result_matchers.h"

namespace {

namespace es = tvl::encrypted_store;
namespace fs = std::filesystem;
using tvl::test::read_file;
using tvl::test::write_file;

// Drives the credential store through its public calls and then inspects what lies on disk:
// contents, modes, link counts and stray files. Most tests prepare a private directory with a key
// file and perhaps a store file, open the store, and compare the exact error text or the values
// read back. The failure tests also check that the files on disk stay as they were. Preparation
// must set modes 700 and 600 itself, because the store refuses anything wider before it looks at
// contents. The fixture gives each test its own control root, so the tests do not depend on one
// another.
constexpr const char* kKeyA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// A second valid key, for the cases where a store meets a key it was not encrypted with.
constexpr const char* kKeyB = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// Uses lstat, so a symbolic link would report its own mode and not its target's. If the call
// fails, the zeroed structure makes the result 0, and the failure is recorded.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Needs 64 hex digits and reads them in pairs: kKeyA begins 0011, which gives the bytes 0x00 and
// 0x11.
es::Key key_from(const char* hex) {
  std::array<std::uint8_t, 32> bytes{};
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  return es::Key(bytes);
}

class Store : public ::testing::Test {
 protected:
  // The root is made canonical because the store refuses a path that differs from its canonical
  // form, and a temporary directory may be reached through a link. dir_ is just named here, not
  // created, so a test can watch the store create it.
  void SetUp() override {
    root_ = fs::canonical(tmp_.path());
    dir_ = root_ / "private";
  }
  // Hands back the raw result for tests that expect a failure. Without a key file the store uses
  // .env in the private directory.
  tvl::Result<std::shared_ptr<es::EncryptedStore>> open(std::optional<fs::path> key_file = std::nullopt) {
    return es::open(root_, std::move(key_file));
  }
  // Returns null after recording the failure if the store does not open, so a caller that goes on
  // to use the store relies on success.
  std::shared_ptr<es::EncryptedStore> open_ok(std::optional<fs::path> key_file = std::nullopt) {
    auto s = open(std::move(key_file));
    TVL_EXPECT_OK(s);
    return s ? *s : nullptr;
  }
  // A private directory holding a key file with `content` (mode 600).
  void key_file(const std::string& content, const fs::path& path = {}) {
    // The directory is made even when the key goes elsewhere. Both modes are set explicitly,
    // because what creation gives depends on the umask and the store insists on 700 and 600.
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    const auto p = path.empty() ? dir_ / ".env" : path;
    write_file(p, content);
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }
  // A store file made of the given members, encrypted with `key`.
  void store_file(const es::Key& key, const std::vector<std::pair<std::string, std::string>>& members) {
    // Each value is encrypted under its own member name, since an envelope decrypts under no other
    // name. No limits apply here, which lets EntryLimits build a store with too many entries. The
    // directory must exist already, so key_file comes first.
    auto object = tvl::json::Value::object();
    for (const auto& [name, value] : members) object.add(name, *es::encrypt(key, name, value));
    write_file(dir_ / "credentials.json", *tvl::json::to_text(object, tvl::json::Style::Pretty));
    fs::permissions(dir_ / "credentials.json", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  }
  // Compares the whole detail text, so a case that fails for another reason than the intended one
  // does not pass.
  void expect_failure(const tvl::Result<std::shared_ptr<es::EncryptedStore>>& r, const char* text) {
    ASSERT_FALSE(r) << "opened";
    EXPECT_EQ(r.error().detail(), text);
  }

  tvl::test::TempDir tmp_;
  fs::path root_;
  fs::path dir_;
};

TEST_F(Store, FirstRunCreatesKeyStoreAndDirectory) {
  auto store = open_ok();
  ASSERT_TRUE(store);
  const auto env = read_file(dir_ / ".env");
  EXPECT_TRUE(std::regex_match(env, std::regex("^TVL_STORE_ENCRYPTION_KEY=[0-9a-f]{64}\n$"))) << env;
  EXPECT_EQ(read_file(dir_ / "credentials.json"), "{}");
  EXPECT_EQ(mode_of(dir_ / ".env"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "credentials.json"), 0600u);
  EXPECT_EQ(mode_of(dir_), 0700u);

  // The next start uses the same key and finds what was written.
  ASSERT_TRUE(store->write("model.api_key", "sk-abc"));
  // Drops the running store first, so that the value read next can come from disk alone.
  store.reset();
  auto again = open_ok();
  EXPECT_EQ(read_file(dir_ / ".env"), env);
  auto v = again->read("model.api_key");
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, "sk-abc");
  // A name that was never written is a successful read without a value, not an error.
  EXPECT_EQ(*again->read("never.written"), std::nullopt);
}

TEST_F(Store, KeyFileWithoutStoreMakesAnEmptyStore) {
  key_file(std::string("TVL_STORE_ENCRYPTION_KEY=") + kKeyA + "\n");
  auto store = open_ok();
  EXPECT_EQ(read_file(dir_ / "credentials.json"), "{}");
  ASSERT_TRUE(store->write("k", "v"));
  // Encrypted with the existing key.
  auto text = read_file(dir_ / "credentials.json");
  auto doc = *tvl::json::parse(text);
  // Decrypts the envelope without the store, which proves that the given key was used and not a
  // newly made one.
  EXPECT_EQ(*es::decrypt(key_from(kKeyA), "k", *doc.find("k")), "v");
}

TEST_F(Store, WrittenFileIsIndentedPrivateAndAlone) {
  auto store = open_ok();
  // b is written before a, yet the file must list a first: members are sorted by name. The value 1
  // is one byte, and the 16-byte GCM tag makes it 17 bytes, hence 34 hex digits of ciphertext.
  ASSERT_TRUE(store->write("b.key", "2"));
  ASSERT_TRUE(store->write("a.key", "1"));
  const auto text = read_file(dir_ / "credentials.json");
  EXPECT_TRUE(std::regex_match(
      text, std::regex("\\{\n"
                       "  \"a\\.key\": \\{\n"
                       "    \"version\": 1,\n"
                       "    \"algorithm\": \"AES-256-GCM\",\n"
                       "    \"nonce\": \"[0-9a-f]{24}\",\n"
                       "    \"ciphertext\": \"[0-9a-f]{34}\"\n"
                       "  \\},\n"
                       "  \"b\\.key\": \\{\n"
                       "(.|\n)*"
                       "  \\}\n"
                       "\\}")))
      << text;
  EXPECT_EQ(mode_of(dir_ / "credentials.json"), 0600u);
  struct stat st{};
  ASSERT_EQ(::lstat((dir_ / "credentials.json").c_str(), &st), 0);
  // A second link would make the next open fail, as the store refuses hard-linked files.
  EXPECT_EQ(st.st_nlink, 1u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".env", "credentials.json"}));  // no temporary file left
}

TEST_F(Store, KeyFileVariable) {
  struct Case {
    const char* name;
    fs::path path;
    const char* error;
  };
  // An explicit key file must have an absolute path and be named .env or .env.something; prod.env
  // does not qualify, and a trailing slash leaves an empty file name. A well-named file that is
  // missing is an error too: a key is generated just for the default location.
  const Case cases[] = {
      {"relative", "keys/.env", "TVL_STORE_ENV_FILE 必须是绝对路径"},
      {"empty", "", "TVL_STORE_ENV_FILE 必须是绝对路径"},
      {"named env", root_ / "env", "TVL_STORE_ENV_FILE 必须指向 .env 或 .env.* 文件"},
      {"ends in .env", root_ / "prod.env", "TVL_STORE_ENV_FILE 必须指向 .env 或 .env.* 文件"},
      {"directory form", root_ / ".env/", "TVL_STORE_ENV_FILE 必须指向 .env 或 .env.* 文件"},
      {"missing: no key is made", root_ / ".env.local", "凭据 .env 文件不存在；不会重新生成密钥或读取系统钥匙串"},
      {"missing bare suffix", root_ / ".env.", "凭据 .env 文件不存在；不会重新生成密钥或读取系统钥匙串"},
      {"missing non-ASCII suffix", root_ / ".env.本地", "凭据 .env 文件不存在；不会重新生成密钥或读取系统钥匙串"},
      {"name not UTF-8", root_ / ".env.\xff", "TVL_STORE_ENV_FILE 必须指向 .env 或 .env.* 文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure(open(c.path), c.error);
    EXPECT_FALSE(fs::exists(c.path));
    EXPECT_FALSE(fs::exists(dir_ / "credentials.json"));
  }
  key_file(std::string("TVL_STORE_ENCRYPTION_KEY=") + kKeyB + "\n", root_ / ".env.local");
  auto store = open_ok(root_ / ".env.local");
  ASSERT_TRUE(store);
  // With an explicit key file, no second key appears in the default place.
  EXPECT_FALSE(fs::exists(dir_ / ".env"));
}

TEST_F(Store, KeyFileContents) {
  const std::string k(kKeyA);
  const std::string upper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
  struct Case {
    const char* name;
    std::string content;
    const char* error;  // null: opens
  };
  // The whole file has to parse, so a bad line after a good key still fails. A repeated entry is
  // refused even when both values are equal. Comments, blank lines, other entries, an export
  // prefix, quotes and CRLF line ends are accepted.
  const Case cases[] = {
      {"plain line", "TVL_STORE_ENCRYPTION_KEY=" + k + "\n", nullptr},
      {"upper-case digits", "TVL_STORE_ENCRYPTION_KEY=" + upper, nullptr},
      {"comments, blanks, other entries, export, quotes",
       "# keys\n\nOTHER=x y z # note\nexport TVL_STORE_ENCRYPTION_KEY=\"" + k + "\"\r\nLATER='x'\n", nullptr},
      {"63 digits", "TVL_STORE_ENCRYPTION_KEY=" + k.substr(1), "TVL_STORE_ENCRYPTION_KEY 必须是 64 位十六进制随机密钥"},
      {"65 digits", "TVL_STORE_ENCRYPTION_KEY=" + k + "0", "TVL_STORE_ENCRYPTION_KEY 必须是 64 位十六进制随机密钥"},
      {"non-hex digit", "TVL_STORE_ENCRYPTION_KEY=" + k.substr(1) + "g", "TVL_STORE_ENCRYPTION_KEY 必须是 64 位十六进制随机密钥"},
      {"empty value", "TVL_STORE_ENCRYPTION_KEY=", "TVL_STORE_ENCRYPTION_KEY 必须是 64 位十六进制随机密钥"},
      {"two entries", "TVL_STORE_ENCRYPTION_KEY=" + k + "\nTVL_STORE_ENCRYPTION_KEY=" + k + "\n",
       ".env 中的加密密钥不能重复定义"},
      {"no entry", "OTHER=1\n", ".env 缺少 TVL_STORE_ENCRYPTION_KEY"},
      {"empty file", "", ".env 缺少 TVL_STORE_ENCRYPTION_KEY"},
      {"line without =", "TVL_STORE_ENCRYPTION_KEY " + k, "凭据 .env 格式无效"},
      {"unterminated quote", "TVL_STORE_ENCRYPTION_KEY=\"" + k, "凭据 .env 格式无效"},
      {"bad line after the key", "TVL_STORE_ENCRYPTION_KEY=" + k + "\n=oops\n", "凭据 .env 格式无效"},
      {"text after quoted value", "TVL_STORE_ENCRYPTION_KEY='" + k + "' x", "凭据 .env 格式无效"},
      {"too large", "TVL_STORE_ENCRYPTION_KEY=" + k + "\n#" + std::string(16384, 'x'),
       "凭据文件必须是大小受限且未重定向的普通文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts without the directory, because a case that opens leaves a store file behind,
    // encrypted for that case's key.
    fs::remove_all(dir_);
    key_file(c.content);
    auto r = open();
    if (!c.error) {
      TVL_EXPECT_OK(r);
      continue;
    }
    expect_failure(r, c.error);
    EXPECT_EQ(read_file(dir_ / ".env"), c.content);  // never rewritten
  }
}

TEST_F(Store, KeyFileOfExactlyTheLimitIsRead) {
  std::string content = std::string("TVL_STORE_ENCRYPTION_KEY=") + kKeyA + "\n#";
  // The variable name with its equals sign takes 25 bytes, the key 64, the newline and # two more.
  // That makes 91, so 16293 filler bytes bring the file to 16384.
  content += std::string(16384 - content.size(), 'x');
  ASSERT_EQ(content.size(), 16384u);
  key_file(content);
  EXPECT_TRUE(open());
}

TEST_F(Store, KeyFileModeLinksAndAbsence) {
  const std::string line = std::string("TVL_STORE_ENCRYPTION_KEY=") + kKeyA + "\n";
  const char* mode_text = "凭据文件必须仅当前用户可读写且不能是硬链接；请设置权限为 600";
  {
    SCOPED_TRACE("mode 644");
    key_file(line);
    fs::permissions(dir_ / ".env", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                       fs::perms::others_read, fs::perm_options::replace);
    expect_failure(open(), mode_text);
    EXPECT_FALSE(fs::exists(dir_ / "credentials.json"));
  }
  {
    SCOPED_TRACE("second hard link");
    fs::remove_all(dir_);
    key_file(line);
    // The link shares the file's mode of 600, so the link count of 2 is the one thing wrong.
    fs::create_hard_link(dir_ / ".env", root_ / "copy");
    expect_failure(open(), mode_text);
    fs::remove(root_ / "copy");
  }
  {
    SCOPED_TRACE("symbolic link");
    fs::remove_all(dir_);
    // The target is a valid key file with mode 600, which leaves the link itself as the cause of
    // the refusal.
    key_file(line, root_ / ".env.real");
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_symlink(root_ / ".env.real", dir_ / ".env");
    expect_failure(open(), "凭据文件必须是大小受限且未重定向的普通文件");
  }
  {
    SCOPED_TRACE("deleted while the store exists");
    fs::remove_all(dir_);
    ASSERT_TRUE(open());
    // A store without its key differs from a first run: a new key could not decrypt the existing
    // entries, so opening must fail and leave both files alone.
    fs::remove(dir_ / ".env");
    const auto before = read_file(dir_ / "credentials.json");
    expect_failure(open(), "凭据 .env 文件不存在；不会重新生成密钥或读取系统钥匙串");
    EXPECT_FALSE(fs::exists(dir_ / ".env"));
    EXPECT_EQ(read_file(dir_ / "credentials.json"), before);
  }
}

TEST_F(Store, AnotherKeyFailsAndLeavesTheStoreUnchanged) {
  key_file(std::string("TVL_STORE_ENCRYPTION_KEY=") + kKeyA + "\n");
  {
    auto store = open_ok();
    ASSERT_TRUE(store->write("model.api_key", "sk-1"));
  }
  const auto before = read_file(dir_ / "credentials.json");
  key_file(std::string("TVL_STORE_ENCRYPTION_KEY=") + kKeyB + "\n");
  // The mismatch shows at open, before a read or write, because opening already decrypts what is
  // stored.
  expect_failure(open(), "凭据解密校验失败：.env 密钥不匹配或密文已损坏，未覆盖原文件");
  EXPECT_EQ(read_file(dir_ / "credentials.json"), before);
}

TEST_F(Store, DamagedStoresAreRefusedByteForByte) {
  const auto key = key_from(kKeyA);
  // Compact text without spaces; the offsets and replacements below depend on that form.
  auto good = *tvl::json::to_text(*es::encrypt(key, "a", "v"));
  auto moved = *tvl::json::to_text(*es::encrypt(key, "other", "v"));
  // Replaces the first occurrence of a fragment, which must be present in the envelope.
  auto edit = [&](std::string_view from, std::string_view to) {
    auto s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The search text is 9 characters long, so this is the first digit of the nonce, whose 24 digits
  // are then replaced.
  auto nonce_at = good.find("\"nonce\":\"") + 9;
  auto with_nonce = [&](std::string n) {
    auto s = good;
    s.replace(nonce_at, 24, n);
    return s;
  };
  auto cipher_at = good.find("\"ciphertext\":\"") + 14;
  auto with_cipher = [&](std::string c) {
    auto s = good;
    // The ciphertext is the last member, so two characters follow it, the closing quote and the
    // brace. For the one-byte value v the replaced part is 34 digits long.
    s.replace(cipher_at, good.size() - 2 - cipher_at, c);
    return s;
  };
  struct Case {
    const char* name;
    std::string content;
    const char* error;
  };
  // The ciphertext cases sit at the edges. 30 digits are fewer than the 32 of a bare tag, and
  // 32802 are one byte more than the 32800 of the largest value. 33 digits and an x have a valid
  // length but are not hex. 34 times f is well formed and fails just at authentication. The moved
  // envelope is genuine but was encrypted for another name.
  const Case cases[] = {
      {"not JSON", "{\"a\":", "凭据 Store 损坏，拒绝用空文件覆盖"},
      {"an array", "[]", "凭据 Store 损坏，拒绝用空文件覆盖"},
      {"empty file", "", "凭据 Store 损坏，拒绝用空文件覆盖"},
      {"envelope moved to another name", "{\"a\":" + moved + "}",
       "凭据解密校验失败：.env 密钥不匹配或密文已损坏，未覆盖原文件"},
      {"version 2", "{\"a\":" + edit("\"version\":1", "\"version\":2") + "}", "凭据密文版本或长度无效"},
      {"version 300", "{\"a\":" + edit("\"version\":1", "\"version\":300") + "}", "凭据密文格式无效，未覆盖原文件"},
      {"algorithm lower case", "{\"a\":" + edit("AES-256-GCM", "aes-256-gcm") + "}", "凭据密文版本或长度无效"},
      {"extra member", "{\"a\":" + edit("{\"version\"", "{\"x\":1,\"version\"") + "}",
       "凭据密文格式无效，未覆盖原文件"},
      {"missing member", "{\"a\":{\"version\":1,\"algorithm\":\"AES-256-GCM\"}}", "凭据密文格式无效，未覆盖原文件"},
      {"not an object", "{\"a\":\"text\"}", "凭据密文格式无效，未覆盖原文件"},
      {"short nonce", "{\"a\":" + with_nonce("00") + "}", "凭据密文版本或长度无效"},
      {"nonce not hex", "{\"a\":" + with_nonce(std::string(23, '0') + "z") + "}", "凭据 nonce 格式无效"},
      {"ciphertext too short", "{\"a\":" + with_cipher(std::string(30, '0')) + "}", "凭据密文版本或长度无效"},
      {"ciphertext too long", "{\"a\":" + with_cipher(std::string(32802, '0')) + "}", "凭据密文版本或长度无效"},
      {"ciphertext not hex", "{\"a\":" + with_cipher(std::string(33, 'f') + "x") + "}", "凭据密文格式无效"},
      {"ciphertext odd length", "{\"a\":" + with_cipher(std::string(33, 'f')) + "}", "凭据密文格式无效"},
      {"tampered ciphertext", "{\"a\":" + with_cipher(std::string(34, 'f')) + "}",
       "凭据解密校验失败：.env 密钥不匹配或密文已损坏，未覆盖原文件"},
      {"bad member name", "{\"a b\":" + good + "}", "无效的密钥引用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    // The key is valid in each case, so the store's content alone decides the outcome.
    key_file(std::string("TVL_STORE_ENCRYPTION_KEY=") + kKeyA + "\n");
    write_file(dir_ / "credentials.json", c.content);
    fs::permissions(dir_ / "credentials.json", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    expect_failure(open(), c.error);
    // A refused store is not repaired or replaced with an empty one.
    EXPECT_EQ(read_file(dir_ / "credentials.json"), c.content);
  }
}

TEST_F(Store, StoreFileAndDirectoryPermissions) {
  {
    SCOPED_TRACE("store mode 644 at open");
    ASSERT_TRUE(open());
    fs::permissions(dir_ / "credentials.json", fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
    expect_failure(open(), "凭据文件必须仅当前用户可读写且不能是硬链接；请设置权限为 600");
  }
  {
    SCOPED_TRACE("store is a link");
    fs::remove_all(dir_);
    ASSERT_TRUE(open());
    // The moved file is still a valid store with mode 600, so the link is what gets refused.
    fs::rename(dir_ / "credentials.json", root_ / "elsewhere.json");
    fs::create_symlink(root_ / "elsewhere.json", dir_ / "credentials.json");
    expect_failure(open(), "凭据文件必须是大小受限且未重定向的普通文件");
  }
  {
    SCOPED_TRACE("directory open to the group");
    fs::remove_all(dir_);
    ASSERT_TRUE(open());
    fs::permissions(dir_, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
    expect_failure(open(), "凭据目录必须仅当前用户可访问；请设置权限为 700");
  }
  {
    SCOPED_TRACE("directory is a link");
    fs::remove_all(dir_);
    fs::create_directory(root_ / "real");
    // The target has the required mode 700, which leaves the link as the cause.
    fs::permissions(root_ / "real", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory_symlink(root_ / "real", dir_);
    expect_failure(open(), "凭据目录必须是未重定向的普通目录");
    // Removes the link and not its target, freeing the path for the plain file of the next block.
    fs::remove(dir_);
  }
  {
    SCOPED_TRACE("directory is a file");
    write_file(dir_, "x");
    expect_failure(open(), "凭据目录必须是未重定向的普通目录");
    fs::remove(dir_);
  }
  {
    SCOPED_TRACE("control root missing");
    // Calls the store directly, as the fixture's open uses the existing root. A missing root gives
    // an Io error, not one of the credential messages.
    auto r = es::open(root_ / "missing" / "deeper", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), tvl::error::Kind::Io);
  }
}

TEST_F(Store, ModeChangedWhileRunning) {
  auto store = open_ok();
  ASSERT_TRUE(store->write("k", "v"));
  fs::permissions(dir_ / "credentials.json", fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  const char* text = "凭据文件必须仅当前用户可读写且不能是硬链接；请设置权限为 600";
  // The mode is checked again at each read and write, not just at open. Once it is back to 600 the
  // same store object works again, and the refused write has left v in place.
  EXPECT_EQ(store->read("k").error().detail(), text);
  EXPECT_EQ(store->write("k", "w").error().detail(), text);
  fs::permissions(dir_ / "credentials.json", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  EXPECT_EQ(**store->read("k"), "v");
}

TEST_F(Store, EntryLimits) {
  const auto key = key_from(kKeyA);
  key_file(std::string("TVL_STORE_ENCRYPTION_KEY=") + kKeyA + "\n");
  std::vector<std::pair<std::string, std::string>> members;
  // Names run from key.0 to key.128, one entry above the limit of 128.
  for (int i = 0; i < 129; ++i) members.emplace_back(fmt::format("key.{}", i), "v");
  store_file(key, members);
  expect_failure(open(), "凭据存储条目过多");

  members.pop_back();
  store_file(key, members);
  auto store = open_ok();
  ASSERT_TRUE(store);
  // The store is exactly full: a new name would be entry 129 and is refused, while replacing key.5
  // adds none and succeeds.
  EXPECT_EQ(store->write("key.new", "v").error().detail(), "凭据存储超过 128 条上限");
  EXPECT_EQ(*store->read("key.new"), std::nullopt);
  ASSERT_TRUE(store->write("key.5", "replaced"));
  EXPECT_EQ(**store->read("key.5"), "replaced");
}

TEST_F(Store, PlaintextLimitsAndNonces) {
  auto store = open_ok();
  const std::string max(16384, 'p');
  ASSERT_TRUE(store->write("big", max));
  EXPECT_EQ(**store->read("big"), max);
  // The limit is inclusive: 16384 bytes were accepted above, one more is refused.
  EXPECT_EQ(store->write("bigger", max + "p").error().detail(), "凭据超过 16 KiB 上限");
  // An empty value is still a stored value, so reading it yields an empty string and not the
  // absent result of an unknown name.
  ASSERT_TRUE(store->write("empty", ""));
  auto empty = store->read("empty");
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, "");
  auto doc = *tvl::json::parse(read_file(dir_ / "credentials.json"));
  // The ciphertext carries the 16-byte tag, in hex: an empty value gives 32 digits, the largest
  // one 2 * (16384 + 16) = 32800.
  EXPECT_EQ(doc.find("empty")->find("ciphertext")->as_string().size(), 32u);
  EXPECT_EQ(doc.find("big")->find("ciphertext")->as_string().size(), 32800u);

  const auto first = doc.find("empty")->find("nonce")->as_string();
  // The same value under the same name must get a new nonce, since reusing a GCM nonce with one
  // key breaks the encryption.
  ASSERT_TRUE(store->write("empty", ""));
  auto again = *tvl::json::parse(read_file(dir_ / "credentials.json"));
  EXPECT_NE(again.find("empty")->find("nonce")->as_string(), first);

  EXPECT_EQ(store->write("bad key", "v").error().kind(), tvl::error::Kind::Invalid);
  // An invalid name is an error on reading too, not an absent value.
  EXPECT_EQ(store->read("").error().detail(), "无效的密钥引用");
}

TEST(Envelope, RoundTripAndBinding) {
  const auto key = key_from(kKeyA);
  auto env = es::encrypt(key, "sources.nexus", "秘密");
  ASSERT_TRUE(env);
  EXPECT_EQ(*es::decrypt(key, "sources.nexus", *env), "秘密");
  // The name is bound into the envelope, so a wrong name fails in the same way as a wrong key.
  EXPECT_EQ(es::decrypt(key, "sources.curseforge", *env).error().detail(),
            "凭据解密校验失败：.env 密钥不匹配或密文已损坏，未覆盖原文件");
  EXPECT_EQ(es::decrypt(key_from(kKeyB), "sources.nexus", *env).error().detail(),
            "凭据解密校验失败：.env 密钥不匹配或密文已损坏，未覆盖原文件");
  // encrypt takes bytes that are not UTF-8; decrypt is where they are refused, after the envelope
  // itself has proved genuine.
  auto bytes = es::encrypt(key, "k", "\xff\xfe");
  EXPECT_EQ(es::decrypt(key, "k", *bytes).error().detail(), "凭据解密内容不是 UTF-8");
  EXPECT_EQ(es::encrypt(key, "a/b", "x").error().detail(), "无效的密钥引用");
  EXPECT_EQ(es::failure("x").kind(), tvl::error::Kind::Other);
}

TEST_F(Store, FailedWriteKeepsThePreviousState) {
  auto store = open_ok();
  ASSERT_TRUE(store->write("k", "old"));
  const auto before = read_file(dir_ / "credentials.json");
  // A file-size limit below the new store's size makes the write of the
  // temporary file fail the way a full disk does (EFBIG instead of ENOSPC).
  const std::string big(8000, 'x');
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Exceeding the limit also raises SIGXFSZ, which ends the process by default. Ignored, it lets
  // the write return EFBIG.
  auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  // Lowers just the soft limit, so the old value can be restored without privileges. The 8000-byte
  // value becomes 16032 hex digits, well over 4096.
  limited.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  // The limit covers the whole process, so both results are kept and checked after it is lifted; a
  // failing assertion here would return with the limit still in force.
  auto replaced = store->write("k", big);
  auto added = store->write("n", big);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().detail(), "加密凭据保存失败，未登记凭据引用");
  ASSERT_FALSE(added);
  // Memory has to agree with the unchanged file: the old value stays and the new name is not
  // known.
  EXPECT_EQ(**store->read("k"), "old");
  EXPECT_EQ(*store->read("n"), std::nullopt);
  EXPECT_EQ(read_file(dir_ / "credentials.json"), before);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 2u);  // the cut temporary file was removed
  // Later writes work again.
  ASSERT_TRUE(store->write("n", "later"));
  EXPECT_EQ(**store->read("n"), "later");
}

// The sync of the directory after the rename fails (a disk error): the new
// file is in place already, so the running store keeps the new envelopes as
// well and reads what a reopened store reads.
TEST_F(Store, FailedSyncAfterTheRenameKeepsMemoryAndDiskAlike) {
  auto store = open_ok();
  ASSERT_TRUE(store->write("k", "old"));
  int syncs = 0;
  // Replaces the directory sync with one that counts its calls and fails. It must be reset before
  // the later write, which is expected to succeed.
  store->set_directory_sync([&syncs](int, const fs::path& dir) -> tvl::Result<void> {
    ++syncs;
    return tvl::fail(tvl::AppError::io_errno(EIO, tvl::error::op("fsync", dir)));
  });
  auto replaced = store->write("k", "new");
  auto added = store->write("n", "fresh");
  store->set_directory_sync(nullptr);

  // One sync for each write: the failed one is not retried.
  EXPECT_EQ(syncs, 2);
  // The caller gets an Io error although the new value is in place, so a failed write does not
  // prove that the old value is still there.
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().kind(), tvl::error::Kind::Io);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind(), tvl::error::Kind::Io);
  // Turns error, absence and value into distinct texts, so a mismatch shows which of them
  // occurred.
  auto text = [](const es::EncryptedStore& s, std::string_view name) -> std::string {
    auto r = s.read(name);
    if (!r) return "error: " + r.error().display();
    return *r ? std::string((*r)->view()) : "absent";
  };
  auto reopened = open_ok();
  ASSERT_TRUE(reopened);
  for (const auto& [name, value] : {std::pair{"k", "new"}, std::pair{"n", "fresh"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(text(*store, name), value);
    EXPECT_EQ(text(*reopened, name), value);
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 2u);  // no temporary file left beside the store
  ASSERT_TRUE(store->write("k", "later"));
  // Written through the first store and read by a newly opened one, so the value must have reached
  // the disk.
  EXPECT_EQ(text(*open_ok(), "k"), "later");
}

TEST_F(Store, ConcurrentWritersAndReaders) {
  auto store = open_ok();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, because the loop changes it while the threads run. A failing ASSERT
    // inside ends this thread's work, not the test.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto name = fmt::format("t{}.k{}", t, i);
        // The threads use 20 distinct names in all. They share one file, so a write that lost
        // another thread's entry would show up as a missing name after the reopening.
        ASSERT_TRUE(store->write(name, name + "-value"));
        ASSERT_EQ(**store->read(name), name + "-value");
      }
    });
  }
  for (auto& th : threads) th.join();
  store.reset();
  auto reopened = open_ok();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 5; ++i) {
      auto name = fmt::format("t{}.k{}", t, i);
      EXPECT_EQ(**reopened->read(name), name + "-value");
    }
}

TEST_F(Store, PrivateHelpers) {
  fs::create_directories(dir_);
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_TRUE(es::create_private(dir_ / "f", "abc"));
  EXPECT_EQ(mode_of(dir_ / "f"), 0600u);
  // An existing file is neither overwritten nor cut short, as the next check of its content shows.
  EXPECT_EQ(es::create_private(dir_ / "f", "x").error().kind(), tvl::error::Kind::Io);  // exclusive
  EXPECT_EQ(read_file(dir_ / "f"), "abc");
  // The size limit is inclusive: the three bytes of abc pass with 3 and fail with 2.
  EXPECT_TRUE(es::private_file(dir_ / "f", 3));
  EXPECT_EQ(es::private_file(dir_ / "f", 2).error().detail(), "凭据文件必须是大小受限且未重定向的普通文件");
  EXPECT_EQ(es::private_file(dir_ / "missing", 9).error().kind(), tvl::error::Kind::Io);
  // A path spelled with a detour is not its canonical path.
  EXPECT_EQ(es::private_file(dir_ / ".." / "private" / "f", 9).error().detail(),
            "凭据文件必须是大小受限且未重定向的普通文件");
  // Creates the missing directory, and with mode 700 from the start of its use.
  ASSERT_TRUE(es::private_directory(root_ / "other"));
  EXPECT_EQ(mode_of(root_ / "other"), 0700u);
}

}  // namespace
