// Locating a model folder (sources, weight choice, explicit weights paths, links), hub sources and their
// refusals, the older source options, and the voice catalog (folding, lookup, fetch, register, the
// reader), in temporary folders; several threads reading one catalog.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "checkpoint/locate.h"
#include "error.h"
#include "hub/hub.h"
#include "loader/catalog.h"
#include "support/temp_dir.h"
#include "voice_catalog/voice_catalog.h"

namespace {

using namespace stts;
namespace fs = std::filesystem;

// Parent folders are made first, so a test can name a nested path directly. Binary mode keeps the
// "\r\n" and "\n" in the catalog texts as written on every system. The stream is a temporary that
// closes at the end of the statement, so the file is complete before the next call reads it, and
// an existing file is replaced.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The kind and text of the Error a call throws.
std::pair<ErrorKind, std::string> failure(const std::function<void()>& f) {
    // Only Error is turned into a value; an exception of another type passes through and fails the
    // test.
    try {
        f();
    } catch (const Error& e) {
        return {e.kind(), e.text()};
    }
    // No expectation here asks for Busy or this text, so a call that wrongly succeeds fails the
    // comparison instead of passing unnoticed.
    return {ErrorKind::Busy, "(no error)"};
}

// One JSON object in three adjacent raw strings, which the compiler joins; the commas at the ends
// of the first two pieces belong to the JSON. SttsLocate.Checkpoints reads d_model back as 8, so
// the two must change together.
const char* config_json =
    R"({"flow_lm":{"d_model":8,"num_heads":2,"num_layers":1,"dim_feedforward":8,"max_period":10000,"n_bins":4,"lut_dim":8,"flow_dim":8,"flow_depth":1,"ldim":4},)"
    R"("mimi":{"channels":1,"sample_rate":24000,"frame_rate":12.5,"dimension":8,"quantizer_dimension":4,"quantizer_output_dimension":8,"n_filters":2,"n_residual_layers":1,"ratios":[4],"kernel_size":3,"last_kernel_size":3,"residual_kernel_size":3,"dilation_base":2,"compress":2,"transformer_d_model":8,"transformer_num_heads":2,"transformer_num_layers":1,"transformer_layer_scale":0.01,"transformer_context":8,"transformer_max_period":10000,"transformer_dim_feedforward":8},)"
    R"("lsd_decode_steps":1,"eos_threshold":-4})";

// parse has three outcomes: a source, an empty result for text that does not start with the exact
// scheme, and an exception for text that does but is malformed.
TEST(SttsLocate, HubSources) {
    const auto h = HubSource::parse("hf://owner/name@main");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->repo, "owner/name");
    EXPECT_EQ(h->revision, "main");
    EXPECT_EQ(h->to_string(), "hf://owner/name@main");
    // The page address drops the revision, while to_string keeps it.
    EXPECT_EQ(h->url(), "https://huggingface.co/owner/name");
    EXPECT_FALSE(HubSource::parse("HF://owner/name"));
    EXPECT_FALSE(HubSource::parse("hf:/"));
    // Each has the right scheme but breaks the form: one part, three parts, an empty owner or
    // name, or an "@" with nothing after it.
    for (const char* bad : {"hf://owner", "hf://a/b/c", "hf:///name", "hf://owner/name@", "hf://owner/", "hf://"})
        EXPECT_EQ(failure([&] { HubSource::parse(bad); }),
                  std::pair(ErrorKind::InvalidArgument, "`" + std::string(bad) +
                                                            "` is not a Hugging Face model; expected hf://owner/name or "
                                                            "hf://owner/name@revision"));
    // A hub source is recognised before any folder is looked for, so the answer is Unsupported and
    // not NotFound.
    EXPECT_EQ(failure([&] { Checkpoint::locate("hf://owner/name", std::nullopt, Quant::F32); }),
              std::pair(ErrorKind::Unsupported, std::string("cannot download hf://owner/name: stts was built without the `hub` feature")));
    EXPECT_EQ(failure([&] { hub::download(*HubSource::parse("hf://o/n@v1")); }).second,
              "cannot download hf://o/n@v1: stts was built without the `hub` feature");
}

TEST(SttsLocate, Checkpoints) {
    morvel_test::temp_dir dir("stts_locate");
    // locate returns paths with links resolved, so the expected paths must start from the resolved
    // folder too; otherwise they would differ where the temporary folder is itself reached through
    // a link.
    const fs::path root = fs::canonical(dir.path(""));
    const fs::path m = root / "model";
    write(m / "config.json", config_json);
    // One byte is enough because locate chooses weights and voices by their presence and does not
    // parse them.
    write(m / "model.safetensors", "x");
    write(m / "voices" / "bob.safetensors", "x");
    // This file beside the configuration becomes the voice "default", while a file under voices
    // takes its name without the extension, as "bob" does.
    write(m / "default-voice.safetensors", "x");
    // A folder or its config file; the root is the folder, links resolved.
    for (const std::string& source : {m.string(), (m / "config.json").string()}) {
        // No q8 file exists yet, so asking for Q8_0 falls back to model.safetensors, and quant
        // still reports the type asked for.
        const Checkpoint c = Checkpoint::locate(source, std::nullopt, Quant::Q8_0);
        EXPECT_EQ(c.weights, (m / "model.safetensors").string());
        EXPECT_FALSE(c.tokenizer);
        EXPECT_EQ(c.quant, Quant::Q8_0);
        // ASSERT stops the test here, since the next lines index both entries.
        ASSERT_EQ(c.voices.size(), 2u);
        EXPECT_EQ(c.voices[0].first, "bob");
        EXPECT_EQ(c.voices[1].first, "default");
        EXPECT_EQ(c.config.flow_lm.d_model, 8u);
    }
    // Any file name is the configuration; the weight type picks the first file present.
    write(m / "other.json", config_json);
    // From here the three weight types differ: Q8_0 takes this file, F32 passes it over, and Q4K,
    // whose own model.q4k.gguf is absent, goes to model.safetensors and not to another quantised
    // file.
    write(m / "model.q8.gguf", "x");
    write(m / "tokenizer.json", "{}");
    EXPECT_EQ(Checkpoint::locate((m / "other.json").string(), std::nullopt, Quant::Q8_0).weights, (m / "model.q8.gguf").string());
    EXPECT_EQ(Checkpoint::locate(m.string(), std::nullopt, Quant::F32).weights, (m / "model.safetensors").string());
    EXPECT_EQ(Checkpoint::locate(m.string(), std::nullopt, Quant::Q4K).weights, (m / "model.safetensors").string());
    EXPECT_EQ(Checkpoint::locate(m.string(), std::nullopt, Quant::F32).tokenizer, (m / "tokenizer.json").string());
    // Neither file: the message names both, in the order tried.
    const fs::path bare = root / "bare";
    write(bare / "config.json", config_json);
    EXPECT_EQ(failure([&] { Checkpoint::locate(bare.string(), std::nullopt, Quant::Q4K); }),
              std::pair(ErrorKind::NotFound, "no weights in " + stts::quoted(bare.string()) +
                                                 "; expected one of model.q4k.gguf, model.safetensors or an explicit weights path"));
    // Explicit weights paths stay inside the root, links included.
    write(m / "sub" / "w.gguf", "x");
    // An explicit path wins over the weight type: F32 is asked for and a .gguf file is still
    // taken.
    EXPECT_EQ(Checkpoint::locate(m.string(), std::string("sub/w.gguf"), Quant::F32).weights, (m / "sub" / "w.gguf").string());
    // These are refused by their spelling on every system, before any look at the disk: a step up,
    // a drive, an absolute path and a backslash. None of them is reported as missing, although
    // "../w.safetensors" does not exist.
    for (const char* bad : {"../w.safetensors", "C:/w.gguf", "/w.gguf", "sub\\w.gguf"})
        EXPECT_EQ(failure([&] { Checkpoint::locate(m.string(), std::string(bad), Quant::F32); }),
                  std::pair(ErrorKind::InvalidData, "weights path '" + std::string(bad) + "' must be relative to the checkpoint root"));
    // A well-formed path to an absent file is NotFound, and the message gives the full path, not
    // the relative one passed in.
    EXPECT_EQ(failure([&] { Checkpoint::locate(m.string(), std::string("sub/none.gguf"), Quant::F32); }),
              std::pair(ErrorKind::NotFound, "checkpoint file is missing: " + stts::quoted((m / "sub" / "none.gguf").string())));
#ifndef _WIN32  // Wine makes no symbolic links
    // The target exists but lies beside the model folder, not in it. The link's own spelling is
    // acceptable, so the refusal can only come from resolving it.
    write(root / "secret.gguf", "x");
    fs::create_symlink(root / "secret.gguf", m / "sub" / "link.gguf");
    EXPECT_EQ(failure([&] { Checkpoint::locate(m.string(), std::string("sub/link.gguf"), Quant::F32); }).first,
              ErrorKind::InvalidData);
    // A voice file that is a link out of the folder is not taken.
    fs::create_symlink(root / "secret.gguf", m / "voices" / "leak.safetensors");
#endif
    // Kept for the registration check at the end of the test; its voices are bob and default, with
    // the link left out where one could be made.
    const Checkpoint linked = Checkpoint::locate(m.string(), std::nullopt, Quant::F32);
    for (const auto& [name, path] : linked.voices) EXPECT_NE(name, "leak");
    // Missing sources: the hint for what looks like a repository name only.
    const fs::path here = fs::current_path();
    // Relative sources are looked up from the current folder, so it moves to root and must be put
    // back before the temporary folder is removed. Use EXPECT and not ASSERT in between, as a
    // failed ASSERT would return without restoring it.
    fs::current_path(root);
    EXPECT_EQ(failure([&] { Checkpoint::locate("owner/name", std::nullopt, Quant::F32); }),
              std::pair(ErrorKind::NotFound, std::string("no checkpoint at owner/name; for a Hugging Face repo, use hf://owner/name")));
    // None of these looks like owner/name: three parts, a leading dot, a colon, and two parts of
    // which the last is a config file. The plain message also quotes the source, which the one
    // with the hint does not.
    for (const char* missing : {"models/owner/name", "./voice", "a:b", "x/config.json"})
        EXPECT_EQ(failure([&] { Checkpoint::locate(missing, std::nullopt, Quant::F32); }),
                  std::pair(ErrorKind::NotFound, "no checkpoint at " + stts::quoted(missing)));
    // A relative config path takes its own folder as the root.
    EXPECT_EQ(Checkpoint::locate("model/config.json", std::nullopt, Quant::F32).weights, (m / "model.safetensors").string());
    // A bare file name has an empty parent path, which must come to mean the current folder.
    write(root / "config.json", config_json);
    write(root / "model.safetensors", "x");
    EXPECT_EQ(Checkpoint::locate("config.json", std::nullopt, Quant::F32).weights, (root / "model.safetensors").string());
    fs::current_path(here);
    // A config that does not parse.
    write(bare / "config.json", "{");
    // This folder has no weights either, so InvalidData instead of NotFound also shows that the
    // configuration is parsed before weights are sought.
    EXPECT_EQ(failure([&] { Checkpoint::locate(bare.string(), std::nullopt, Quant::F32); }).first, ErrorKind::InvalidData);

    // Registering voices: a failure is logged and the rest go on.
    std::vector<std::string> added;
    // bob comes before default in the list, so finding default in added proves that the loop went
    // on after the exception.
    linked.register_voices([&](const std::string& name, const std::string&) {
        if (name == "bob") throw Error::invalid_data("broken");
        added.push_back(name);
    });
    EXPECT_EQ(added, std::vector<std::string>{"default"});
}

TEST(SttsLocate, LegacySources) {
    morvel_test::temp_dir dir("stts_legacy");
    // The older pair of model and revision becomes one source string; what is already a local path
    // comes back unchanged.
    EXPECT_EQ(checkpoint::legacy_source("owner/name", std::string("beta")), "hf://owner/name@beta");
    EXPECT_EQ(checkpoint::legacy_source("owner/name", std::nullopt), "hf://owner/name");
    EXPECT_EQ(checkpoint::legacy_source(dir.path(""), std::nullopt), dir.path(""));
    // Neither this nor the config path below exists; they are told from a repository name by their
    // form alone.
    EXPECT_EQ(checkpoint::legacy_source("./local", std::nullopt), "./local");
    EXPECT_EQ(checkpoint::legacy_source("x/config.json", std::nullopt), "x/config.json");
    EXPECT_EQ(failure([&] { checkpoint::legacy_source(dir.path(""), std::string("v")); }),
              std::pair(ErrorKind::InvalidArgument, std::string("a revision requires a Hugging Face repo ID")));
    EXPECT_EQ(failure([&] { checkpoint::legacy_source("hf://owner/name", std::string("v")); }),
              std::pair(ErrorKind::InvalidArgument, std::string("the revision goes in the model: hf://owner/name@revision")));
}

// Stands in for the synthesiser behind register_voice. names is what it claims to have, and added
// records only what came through add_voice_file, so a test can tell a voice found from a voice
// loaded.
struct FakeSynth final : SynthVoices {
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::string>> added;
    std::vector<std::string> voices() const override { return names; }
    void add_voice_file(std::string_view name, const std::string& path) override {
        // Thrown before either list changes, so a failed voice is not listed afterwards.
        if (path.find("broken") != std::string::npos) throw Error::invalid_data("not a voice file");
        added.emplace_back(name, path);
        // Makes a second registration of the same voice find it here and not load it again.
        names.emplace_back(name);
    }
};

TEST(SttsCatalog, FindFetchRegister) {
    EXPECT_EQ(voice_catalog::fold("Émilie"), "emilie");
    // "Ø" has no Unicode decomposition into "O" and a mark, so dropping combining marks alone
    // would not give "ore".
    EXPECT_EQ(voice_catalog::fold("ÅSA Øre ÿ"), "asa ore y");
    EXPECT_EQ(voice_catalog::fold("İ"), "i\u0307");  // full lower-casing: "i" and a combining dot

    morvel_test::temp_dir dir("stts_catalog");
    const fs::path root = dir.path("");
    // Five lines give four voices: the blank one is skipped and a "\r" before the newline does no
    // harm. In the array form the third element is an id that find accepts and the fifth is the
    // description. The "../" path and the unknown "extra" key do not stop the reading.
    write(root / "voices.jsonl",
          "{\"name\": \"Émilie\", \"filename\": \"sub/emilie.safetensors\", \"language\": \"fr\"}\r\n"
          "[\"Oskar\", \"oskar.safetensors\", \"v-12\", null, \"deep\"]\n"
          "   \n"
          "{\"name\": \"Bad\", \"filename\": \"../x.safetensors\"}\n"
          "{\"name\": \"Broken\", \"filename\": \"broken.safetensors\", \"extra\": [1, {}]}\n");
    for (const VoiceCatalog& c : {VoiceCatalog(root.string()), VoiceCatalog((root / "voices.jsonl").string())}) {
        for (const char* q : {"emilie", "EMILIE", "Émilie"}) EXPECT_EQ(c.find(q)->name, "Émilie") << q;
        // The whole name must match; a query that merely begins with a known name finds nothing.
        EXPECT_FALSE(c.find("Emilie-2"));
        EXPECT_EQ(c.find("v-12")->name, "Oskar");
        // Names are compared folded, but ids exactly.
        EXPECT_FALSE(c.find("V-12"));
        EXPECT_EQ(c.find("oskar")->description, "deep");
        // No such file was written: for a local catalog fetch works out and checks the path
        // without needing the file to exist.
        EXPECT_EQ(c.fetch(*c.find("emilie")), (root / "sub" / "emilie.safetensors").string());
        // "Bad" is counted, because its path is refused when it is fetched and not when the list
        // is read.
        EXPECT_EQ(c.voices()->size(), 4u);
    }
    VoiceCatalog catalog(root.string());
    for (const char* bad : {"../x.safetensors", "a\\b.safetensors", "/x.safetensors"})
        EXPECT_EQ(failure([&] { catalog.fetch(CatalogVoice{"Bad", bad, {}, {}, {}}); }),
                  std::pair(ErrorKind::InvalidData, "voice 'Bad' names the file '" + std::string(bad) +
                                                        "', which is not a path inside the catalog"));
#ifndef _WIN32  // Wine makes no symbolic links
    morvel_test::temp_dir elsewhere("stts_catalog_elsewhere");
    write(fs::path(elsewhere.path("")) / "secret.safetensors", "x");
    fs::create_symlink(fs::path(elsewhere.path("")) / "secret.safetensors", root / "leak.safetensors");
    // The name passes the spelling check, so it is the link's target in the other folder that gets
    // refused.
    EXPECT_EQ(failure([&] { catalog.fetch(CatalogVoice{"Leak", "leak.safetensors", {}, {}, {}}); }).first, ErrorKind::InvalidData);
#endif

    // Registering: the synthesiser's own name first (exact, then folded), then the catalog.
    FakeSynth synth;
    synth.names = {"Anna", "emilie"};
    EXPECT_EQ(catalog.register_voice(synth, "anna"), "Anna");
    // The catalog has an "Émilie" too, but the synthesiser's folded match is found first and
    // nothing is loaded.
    EXPECT_EQ(catalog.register_voice(synth, "Émilie"), "emilie");
    // A name that neither side knows comes back as given, without an error, as long as the catalog
    // can be read.
    EXPECT_EQ(catalog.register_voice(synth, "Zed"), "Zed");
    EXPECT_EQ(catalog.register_voice(synth, "v-12"), "Oskar");
    // A single entry also proves that the three calls before "v-12" loaded nothing.
    EXPECT_EQ(synth.added, (std::vector<std::pair<std::string, std::string>>{{"Oskar", (root / "oskar.safetensors").string()}}));
    EXPECT_EQ(catalog.register_voice(synth, "OSKAR"), "Oskar");
    EXPECT_EQ(synth.added.size(), 1u);
    EXPECT_EQ(failure([&] { catalog.register_voice(synth, "broken"); }), std::pair(ErrorKind::InvalidData, std::string("not a voice file")));
    // The entry is found by its folded name, then fetch refuses its "../" path, so the synthesiser
    // is not called.
    EXPECT_EQ(failure([&] { catalog.register_voice(synth, "bad"); }).first, ErrorKind::InvalidData);

    // A hub catalog is made, but every read is refused; register names the catalog's error.
    const VoiceCatalog hub("hf://owner/name");
    const std::string refusal = "cannot download hf://owner/name: stts was built without the `hub` feature";
    EXPECT_EQ(failure([&] { hub.voices(); }), std::pair(ErrorKind::Unsupported, refusal));
    EXPECT_EQ(failure([&] { hub.find("x"); }), std::pair(ErrorKind::Unsupported, refusal));
    EXPECT_EQ(failure([&] { hub.fetch(CatalogVoice{"x", "x.safetensors", {}, {}, {}}); }), std::pair(ErrorKind::Unsupported, refusal));
    // The list in the message is the synthesiser's at this point: the two names it began with and
    // Oskar from above, without Broken, so it depends on the order of the calls before.
    EXPECT_EQ(failure([&] { hub.register_voice(synth, "Nobody"); }),
              std::pair(ErrorKind::NotFound, "no voice 'Nobody': the model has Anna, emilie, Oskar, and the voice catalog "
                                             "could not be read: " + refusal));
    // Missing and broken catalogs.
    EXPECT_EQ(failure([&] { VoiceCatalog((root / "none.jsonl").string()).voices(); }),
              std::pair(ErrorKind::NotFound, "no voice catalog at " + (root / "none.jsonl").string()));
    write(root / "broken.jsonl", "{\"name\": \"a\", \"filename\": \"a\"}\n{\"name\": \"b\", \"filename\": \"b\"}\n\n{\"name\": 3}\n");
    const auto [kind, text] = failure([&] { VoiceCatalog((root / "broken.jsonl").string()).voices(); });
    EXPECT_EQ(kind, ErrorKind::InvalidData);
    // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
    // parser's own wording free.
    EXPECT_EQ(text.rfind((root / "broken.jsonl").string() + ":4: ", 0), 0u) << text;
    // Text after the object, a repeated key, an array of two elements and a missing name. The
    // loader's reader in the next test does accept a two-element array, so the two readers differ
    // here.
    for (const std::string line : {"{\"name\": \"a\", \"filename\": \"a\"} x", "{\"name\": \"a\", \"name\": \"b\", \"filename\": \"a\"}",
                                   "[\"a\", \"b\"]", "{\"filename\": \"a\"}"}) {
        // The file is rewritten for each line and read through a new VoiceCatalog, since a catalog
        // keeps the list it has once read.
        write(root / "one.jsonl", line + "\n");
        EXPECT_EQ(failure([&] { VoiceCatalog((root / "one.jsonl").string()).voices(); }).first, ErrorKind::InvalidData) << line;
    }
}

TEST(SttsCatalog, Reader) {
    morvel_test::temp_dir dir("stts_catalog_reader");
    const fs::path root = dir.path("");
    write(root / "v" / "voices.jsonl",
          "{\"name\": \"a\", \"filename\": \"a.safetensors\", \"other\": 1}\n\n[\"a\", \"sub/a2.safetensors\"]\n");
    // Both entries called "a" are kept, in file order, and their paths are joined to the folder of
    // the catalog file.
    EXPECT_EQ(loader::read_voice_catalog((root / "v" / "voices.jsonl").string()),
              (loader::VoiceList{{"a", (root / "v" / "a.safetensors").string()}, {"a", (root / "v" / "sub" / "a2.safetensors").string()}}));
    write(root / "v" / "bad.jsonl", "{\"name\": \"a\", \"filename\": \"a\"}\n{\"name\": \"x\", \"filename\": \"../x\"}\n");
    // This reader checks paths while reading and names the line, where VoiceCatalog waits until
    // fetch.
    EXPECT_EQ(failure([&] { loader::read_voice_catalog((root / "v" / "bad.jsonl").string()); }),
              std::pair(ErrorKind::InvalidData, (root / "v" / "bad.jsonl").string() +
                                                    ":2: voice 'x' names the file '../x', which is not a path inside the catalog"));
    // A missing file is Io here, while VoiceCatalog reports NotFound.
    EXPECT_EQ(failure([&] { loader::read_voice_catalog((root / "none.jsonl").string()); }).first, ErrorKind::Io);
}

// Several threads reading one catalog: one list is stored and everyone gets it.
TEST(SttsConcurrentCatalog, OneListForAll) {
    morvel_test::temp_dir dir("stts_catalog_threads");
    std::string text;
    for (int i = 0; i < 200; ++i) text += "{\"name\": \"v" + std::to_string(i) + "\", \"filename\": \"v.safetensors\"}\n";
    write(fs::path(dir.path("")) / "voices.jsonl", text);
    // Nothing reads the catalog before the threads start, so their first reads can compete to load
    // the list.
    const VoiceCatalog catalog(dir.path(""));
    // Sized in advance so that each thread writes its own element and needs no lock.
    std::vector<std::shared_ptr<const std::vector<CatalogVoice>>> seen(6);
    std::vector<std::thread> threads;
    // The index is captured by value because t changes while earlier threads still run.
    for (size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&, t] {
            seen[t] = catalog.voices();
            // The capital "V" goes through folding: thread 5 asks for "V50" and finds "v50".
            EXPECT_TRUE(catalog.find("V" + std::to_string(t * 10)));
        });
    for (std::thread& t : threads) t.join();
    // Addresses are compared, not contents, so two equal lists loaded separately would fail.
    for (const auto& s : seen) EXPECT_EQ(s.get(), catalog.voices().get());
    EXPECT_EQ(catalog.voices()->size(), 200u);
}

}  // namespace
