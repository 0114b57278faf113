#include "util/BencMask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "logging/Log.h"
#include "logging/LogSecrets.h"
#include "support/LogCapture.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"

namespace {

// Every key whose whole value must never reach a log, gathered from where the
// agent's documents define it (not from the masking code): a key that both
// the code and this list lack is found by reading those places again.
std::vector<std::string> CredentialKeys() {
  const std::vector<std::vector<std::string>> groups = {
      // The masking rules' own credential set.
      {"account", "accessID", "accessSecret", "sasToken", "folder", "password", "client_token",
       "bootstrap_token", "clientSecret"},
      // Settings store: the web UI's credentials.
      {"webui.password", "webui.hashword"},
      // Configuration file: the management server's bootstrap token; the web
      // UI's password.
      {"bootstrap_token", "password"},
      // Management console: the client token, tokens of the agent's own
      // requests, the stored-secrets section, folder keys, the web UI
      // password change, request headers.
      {"client_token", "token", "pid_as_token", "dc", "folder_key", "oldpwd", "newpwd",
       "Authorization"},
      // The short names of passwords that callers and forms use.
      {"pass", "pwd"},
      // Cloud storage: each provider's credentials and their fields, the
      // temporary credentials of the machine's role.
      {"creds", "credentials", "s3_creds", "az_creds", "af_creds", "gs_creds", "od_creds",
       "access_id", "access_secret", "access_token", "accessToken", "sas_token", "client_secret",
       "SecretAccessKey", "x-amz-security-token"},
  };
  std::vector<std::string> keys;
  for (const auto& group : groups) {
    for (const std::string& key : group) {
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
  }
  return keys;
}
const std::vector<std::string> kCredentialKeys = CredentialKeys();

// Folder secrets and keys, whose text masks keep the access mode: the
// masking rules' secret set and the console's folder secrets.
const std::vector<std::string> kSecretKeys = {
    "secret", "readonlysecret", "read_only", "read_write", "key", "ro_secret", "rw_secret",
};

// Keys that look like credentials but hold flags, counts, public values or
// paging cursors, which the log keeps.
const std::vector<std::string> kVisibleKeys = {
    "keys_count",
    "public_key",
    "pub_key",
    "haspassword",
    "passwordset",
    "allowemptypassword",
    "secrettype",
    "continuationToken",
    "NextContinuationToken",
    "startup_token",
    "server_startup_token",
    "noToken",
    "has_key",
    "key_load_source",
    "monkey",
    "tokens",
    "passwords",
    "v",
    "n",
    "name",
};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

// "pAsSwOrD": neither the spelling of any document nor a single-case form.
std::string Alternating(std::string text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    text[i] = static_cast<char>(i % 2 == 0 ? tolower(c) : toupper(c));
  }
  return text;
}

std::vector<std::string> Spellings(const std::string& key) {
  return {key, Lower(key), Upper(key), Alternating(key)};
}

// JSON values of every kind, each hiding the text "s3cr3t" somewhere.
struct ValueKind {
  const char* name;
  const char* json;
  bool isString;
};
const ValueKind kValueKinds[] = {
    {"string", R"("xs3cr3t")", true},
    {"integer", "7315", false},
    {"list", R"(["s3cr3t", 7, {"inner": "s3cr3t"}])", false},
    {"nested dictionary", R"({"inner": {"data": "s3cr3t", "more": [1, "s3cr3t"]}})", false},
};

BencEntity ParseMasked(std::string_view json) {
  BencEntity value = JsonToBenc(json);
  EXPECT_TRUE(value.IsDict() || value.IsList()) << json;
  return value;
}

std::string Masked(std::string_view json) {
  BencEntity value = ParseMasked(json);
  return value.RemoveSensitiveInfo().ToJson();
}

// A dictionary of the key's value beside a value that stays visible; the keys
// need no JSON escapes.
std::string Document(const std::string& key, const std::string& valueJson) {
  return R"({"a_visible": "kept", ")" + key + "\": " + valueJson + "}";
}

TEST(BencMask, MasksPasswordSecretAndKeyTokensOfADocument) {
  LogCapture capture;
  BencEntity doc = ParseMasked(R"({
    "password": "hunter2",
    "nested": {"secret": "Gq7Zr2", "ids": [1, 2]},
    "key_tokens": [{"v": "tok-41", "n": "laptop"}]
  })");
  doc.RemoveSensitiveInfo();
  EXPECT_EQ(doc.ToJson(),
            R"({"key_tokens":[{"n":"laptop","v":"***"}],"nested":{"ids":[1,2],"secret":"RW***"},)"
            R"("password":"***"})");
  EXPECT_EQ(capture.Count(), 0u);
}

TEST(BencMask, SecretMaskShowsOnlyTheAccessMode) {
  const struct {
    const char* text;
    const char* mask;
  } cases[] = {
      {"Aq7Zr2", "RW***"}, {"Gq7Zr2", "RW***"}, {"Bq7Zr2", "RO***"},
      {"Hq7Zr2", "RO***"}, {"Cq7Zr2", "***"},   {"", "***"},
      {"aq7Zr2", "***"},   {"hq7Zr2", "***"},   {"G", "RW***"},
  };
  for (const std::string& key : {std::string("secret"), std::string("READ_ONLY"),
                                 std::string("Key"), std::string("rw_secret")}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(key + " = \"" + c.text + "\"");
      for (const bool asView : {false, true}) {
        LogCapture capture;
        const std::string text = c.text;
        BencEntity doc(BENC_DICT);
        if (asView) {
          doc.InsertStringView(key, text.data(), text.size());
        } else {
          doc.InsertString(key, text);
        }
        doc.RemoveSensitiveInfo();
        ASSERT_NE(doc.FindKey(key), nullptr);
        EXPECT_EQ(doc.FindKey(key)->GetKind(), BENC_STR);
        EXPECT_EQ(doc.FindKey(key)->GetString(), c.mask);
        EXPECT_EQ(text, c.text) << "a view's bytes are not touched";
        EXPECT_EQ(capture.Count(), 0u);
      }
    }
  }
}

// Every credential key, however it is spelled, hides the whole value of any
// kind; a secret key does the same, and reports values that are not text.
TEST(BencMask, EverySensitiveKeyHidesAValueOfAnyKindInAnyLetterCase) {
  std::vector<std::pair<std::string, bool>> keys;
  for (const std::string& key : kCredentialKeys) keys.emplace_back(key, false);
  for (const std::string& key : kSecretKeys) keys.emplace_back(key, true);
  for (const auto& [key, isSecretKey] : keys) {
    for (const std::string& spelling : Spellings(key)) {
      for (const ValueKind& kind : kValueKinds) {
        SCOPED_TRACE(spelling + " with a " + kind.name);
        LogCapture capture;
        const std::string masked = Masked(Document(spelling, kind.json));
        EXPECT_EQ(masked, ParseMasked(Document(spelling, R"("***")")).ToJson());
        EXPECT_EQ(masked.find("s3cr3t"), std::string::npos);
        EXPECT_TRUE(Bencoding::IsSensitiveKey(spelling));
        const bool reportsKind = isSecretKey && !kind.isString;
        EXPECT_EQ(capture.Contains("assert failed"), reportsKind);
      }
    }
  }
}

TEST(BencMask, KeysThatOnlyLookLikeCredentialsKeepTheirValues) {
  for (const std::string& key : kVisibleKeys) {
    for (const ValueKind& kind : kValueKinds) {
      SCOPED_TRACE(key + " with a " + kind.name);
      const std::string json = Document(key, kind.json);
      EXPECT_EQ(Masked(json), ParseMasked(json).ToJson());
      EXPECT_FALSE(Bencoding::IsSensitiveKey(key));
    }
  }
}

TEST(BencMask, SensitiveKeyTest) {
  const struct {
    std::string key;
    bool sensitive;
  } cases[] = {
      {"client_token", true},
      {"read_write", true},
      {"share", false},
      {"CLIENT_TOKEN", true},
      {"Password", true},
      {"SASTOKEN", true},
      {"token", true},
      {std::string("token\0suffix", 12), true},
      {std::string("\0token", 6), false},
      {"", false},
      {"tok", false},
      {"tokenx", false},
      {"key_tokens", false},
      {"peer", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Bencoding::IsSensitiveKey(c.key), c.sensitive) << c.key;
  }
}

TEST(BencMask, DictionaryKeysMatchAsCStrings) {
  BencEntity doc(BENC_DICT);
  BencEntity secret;
  secret.SetString("hunter2");
  doc.GetMapUnchecked().emplace(std::string("Password\0trailer", 16), std::move(secret));
  EXPECT_EQ(doc.RemoveSensitiveInfo().ToJson().find("hunter2"), std::string::npos);
}

TEST(BencMask, NestedDocumentsAreMaskedAtEveryDepth) {
  const struct {
    const char* json;
    const char* masked;
  } cases[] = {
      {R"({"a": [{"b": [[{"TOKEN": "t0k"}]]}]})", R"({"a":[{"b":[[{"TOKEN":"***"}]]}]})"},
      {R"({"c": {"d": {"e": {"ClientSecret": {"x": "s3cr3t"}}}}})",
       R"({"c":{"d":{"e":{"ClientSecret":"***"}}}})"},
      {R"([{"password": "pw"}, "Gplain", [{"Secret": "Bq"}]])",
       R"([{"password":"***"},"Gplain",[{"Secret":"RO***"}]])"},
      {R"({"policy": {"folders": [{"secret": "Aq", "name": "Docs", "creds": {"key": "k"}}]}})",
       R"({"policy":{"folders":[{"creds":"***","name":"Docs","secret":"RW***"}]}})"},
      // Scalars in lists are not entries: only what a key names is masked.
      {R"({"values": ["Gq", "hunter2"]})", R"({"values":["Gq","hunter2"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Masked(c.json), c.masked) << c.json;
  }
}

TEST(BencMask, KeyTokensMaskTheirTokenTexts) {
  const struct {
    const char* json;
    const char* masked;
  } cases[] = {
      {R"({"KEY_TOKENS": [{"V": "tok", "n": "a"}, {"v": {"x": "tok"}}]})",
       R"({"KEY_TOKENS":[{"V":"***","n":"a"},{"v":"***"}]})"},
      {R"({"key_tokens": {"one": {"v": "tok"}}})", R"({"key_tokens":{"one":{"v":"***"}}})"},
      {R"({"key_tokens": [{"v": "tok", "meta": {"password": "pw", "v": "tok"}}]})",
       R"({"key_tokens":[{"meta":{"password":"***","v":"***"},"v":"***"}]})"},
      {R"({"key_tokens": "tok"})", R"({"key_tokens":"tok"})"},
      // Outside a key-token list "v" is an ordinary key.
      {R"({"other": [{"v": "kept"}]})", R"({"other":[{"v":"kept"}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Masked(c.json), c.masked) << c.json;
  }
}

TEST(BencMask, RemoveAtaTokensMasksEveryTokenBelowTheValue) {
  BencEntity tokens = ParseMasked(R"([{"v": "t1", "n": "a"}, [{"v": "t2"}], 5])");
  RemoveAtaTokens(tokens);
  EXPECT_EQ(tokens.ToJson(), R"([{"n":"a","v":"***"},[{"v":"***"}],5])");
}

TEST(BencMask, ScalarValuesHaveNothingToMask) {
  LogCapture capture;
  BencEntity text;
  text.SetString("hunter2");
  EXPECT_EQ(text.RemoveSensitiveInfo().GetString(), "hunter2");
  EXPECT_EQ(text.ToSanitizedJson(), R"("hunter2")");
  EXPECT_EQ(capture.Count(), 0u);
}

TEST(BencMask, IdentifierKeysBecomeHexOnlyInTheHexVariant) {
  const std::string share("\x01\xAB\xFF", 3);
  BencEntity doc(BENC_DICT);
  doc.InsertString("share", share);
  BencEntity plain(doc);
  EXPECT_EQ(plain.RemoveSensitiveInfo().FindKey("share")->GetString(), share);
  EXPECT_EQ(doc.RemoveSensitiveInfoAndConvertKnownKeysToHex().FindKey("share")->GetString(),
            "01ABFF");

  const struct {
    const char* json;
    const char* converted;
  } cases[] = {
      {R"({"peer": "\u0000\u0010 ", "tree_hash": "", "pieces_hash": "az"})",
       R"({"peer":"001020","pieces_hash":"617A","tree_hash":""})"},
      {R"({"hash": 12, "pk": [1], "p": {"x": 1}, "sig": "\u007f"})",
       R"({"hash":"","p":"","pk":"","sig":"7F"})"},
      {R"({"owner": "o", "have_pieces_hash": "h", "Share": "s", "PEER": "p"})",
       R"({"PEER":"p","Share":"s","have_pieces_hash":"68","owner":"6F"})"},
      {R"({"folders": [{"share": "s", "password": "pw"}]})",
       R"({"folders":[{"password":"***","share":"73"}]})"},
  };
  for (const auto& c : cases) {
    BencEntity value = ParseMasked(c.json);
    EXPECT_EQ(value.RemoveSensitiveInfoAndConvertKnownKeysToHex().ToJson(), c.converted) << c.json;
  }
}

TEST(BencMask, SanitizedJsonLeavesTheValueUnchanged) {
  const std::string viewed = "Hview-secret";
  BencEntity doc = ParseMasked(R"({
    "password": {"old": "pw1", "new": ["pw2"]},
    "share": "\u0001\u0002",
    "nested": [{"token": 99, "name": "n"}],
    "key_tokens": [{"v": "tok"}]
  })");
  doc.InsertStringView("secret", viewed.data(), viewed.size());
  const BencEntity before(doc);
  const std::string jsonBefore = doc.ToJson();

  EXPECT_EQ(doc.ToSanitizedJson(),
            R"({"key_tokens":[{"v":"***"}],"nested":[{"name":"n","token":"***"}],)"
            R"("password":"***","secret":"RO***","share":"0102"})");
  EXPECT_TRUE(doc.Equals(before));
  EXPECT_EQ(doc.ToJson(), jsonBefore);
  EXPECT_EQ(doc.FindKey("secret")->GetKind(), BENC_STR_VIEW);
  EXPECT_EQ(viewed, "Hview-secret");
}

// A value the log holds as a secret is masked before the sanitized form
// re-encodes it: under an identifier key it stays text, masked, rather than
// hexadecimal that the log's writer would pass; in any other text and in
// list elements it is masked before JSON escapes could hide it.
TEST(BencMask, SanitizedJsonMasksTheLogsSecretsBeforeItReEncodesThem) {
  const std::string held = "QMTESTSECRETheld/Value+77";
  LogSecrets::Instance().Add(held);
  BencEntity doc(BENC_DICT);
  doc.InsertString("p", held);
  doc.InsertString("sig", "ab");
  doc.InsertString("note", "quoted " + held + " back");
  BencEntity* list = doc.InsertList("list");
  list->AsList().AppendString(held.c_str());
  const std::string shown = doc.ToSanitizedJson();
  LogSecrets::Instance().Remove(held);
  EXPECT_EQ(shown, R"({"list":["***"],"note":"quoted *** back","p":"***","sig":"6162"})");
}

TEST(BencMask, MaskingInPlaceFollowsReferences) {
  BencEntity target = ParseMasked(R"({"password": "pw", "name": "n"})");
  BencEntity secretText;
  secretText.SetString("Gq");
  BencEntity doc(BENC_DICT);
  doc.InsertDict("holder")->AsDict().Insert("inner", BencEntity(BENC_REF))->SetReference(&target);
  doc.Insert("secret", BencEntity(BENC_REF))->SetReference(&secretText);

  LogCapture capture;
  doc.RemoveSensitiveInfo();
  EXPECT_EQ(target.ToJson(), R"({"name":"n","password":"***"})");
  EXPECT_EQ(doc.FindKey("secret")->GetString(), "RW***");
  EXPECT_EQ(secretText.GetString(), "Gq");
  EXPECT_EQ(capture.Count(), 0u);
}

// What the console client and the local API write: a received message in
// its sanitised form. No secret of it may appear anywhere in the log.
TEST(BencMask, LogLineOfASanitizedMessageHoldsNoSecret) {
  BencEntity message(BENC_DICT);
  message.InsertString("m", "policy");
  std::vector<std::string> secrets;
  BencEntity* folders = message.InsertList("folders");
  for (size_t i = 0; i < kCredentialKeys.size() + kSecretKeys.size(); ++i) {
    const bool isSecretKey = i >= kCredentialKeys.size();
    const std::string& key =
        isSecretKey ? kSecretKeys[i - kCredentialKeys.size()] : kCredentialKeys[i];
    const std::string secret = "Gs3cr3t-" + std::to_string(i);
    secrets.push_back(secret);
    BencodedDict* folder = folders->AppendDict();
    folder->InsertString("name", "folder " + std::to_string(i));
    folder->InsertString(i % 3 == 0 ? Upper(key) : key, secret);
  }
  BencEntity* tokens = message.InsertList("key_tokens");
  tokens->AppendDict()->InsertString("v", "Gs3cr3t-token");
  secrets.push_back("Gs3cr3t-token");

  LogCapture capture;
  LogMessage(LogCategory::kConsoleClient, "ORX[%s][%Ld]: received \"%s\" message: %s", "console",
             7LL, "policy", message.ToSanitizedJson().c_str());
  ASSERT_EQ(capture.Count(), 1u);
  const std::string line = capture.Lines()[0];
  EXPECT_NE(line.find("\"m\":\"policy\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"name\":\"folder 3\""), std::string::npos) << line;
  for (const std::string& secret : secrets) {
    EXPECT_EQ(line.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

TEST(BencMask, EncryptSecretValueStoresTheTextAndWipesTheClearBytes) {
  // No settings key is loaded in tests, so the stored form is the text.
  BencEntity owned;
  owned.SetString("Gq7Zr2-owned-secret-longer-than-a-small-string");
  owned.EncryptSecretValue();
  EXPECT_EQ(owned.GetKind(), BENC_STR);
  EXPECT_EQ(owned.GetString(), "Gq7Zr2-owned-secret-longer-than-a-small-string");

  std::string buffer = "Aviewed-secret";
  BencEntity view;
  view.SetStringView(buffer.data(), buffer.size());
  view.EncryptSecretValue();
  EXPECT_EQ(view.GetKind(), BENC_STR);
  EXPECT_EQ(view.GetString(), "Aviewed-secret");
  EXPECT_EQ(buffer, std::string(14, '\xAA'));

  for (BencKind kind : {BENC_INT, BENC_LIST, BENC_DICT, BENC_NONE}) {
    BencEntity other(kind);
    other.EncryptSecretValue();
    EXPECT_EQ(other.GetKind(), BENC_STR) << kind;
    EXPECT_EQ(other.GetString(), "") << kind;
  }

  BencEntity cluster = ParseMasked(R"({"secret": "Aq", "name": "c"})");
  cluster.FindKey("secret")->EncryptSecretValue();
  EXPECT_EQ(cluster.ToJson(), R"({"name":"c","secret":"Aq"})");
}

}  // namespace
