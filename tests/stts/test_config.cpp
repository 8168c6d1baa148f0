// Reading config.json: the root record, the flow, codec, conditioner and fuser sections, their defaults,
// both record forms, and the exact messages with their places; reading the file; the range checks.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "checkpoint/config.h"
#include "error.h"
#include "json/json.h"
#include "support/temp_dir.h"

namespace {

using namespace stts;
using checkpoint::parse_config;

// The ten keys that have no default, in one fixed spelling. Later tests edit this text by
// searching for exact pieces, such as max_period directly followed by n_bins, and by cutting off
// the last brace, so the order, the spacing and the end of the string matter.
const std::string flow =
    R"({"d_model":64,"num_heads":4,"num_layers":2,"dim_feedforward":128,"max_period":10000,"n_bins":100,)"
    R"("lut_dim":32,"flow_dim":48,"flow_depth":2,"ldim":16})";
// The same ten values by position. The record has 16 elements, and the six left off the end take
// their defaults.
const std::string flow_array = "[64,4,2,128,10000,100,32,48,2,16]";
// Kept without braces so that a test can append further keys before closing the object.
const std::string mimi_body =
    R"("channels":1,"sample_rate":24000,"frame_rate":12.5,"dimension":32,"quantizer_dimension":16,)"
    R"("quantizer_output_dimension":32,"n_filters":8,"n_residual_layers":1,"ratios":[4,2],"kernel_size":7,)"
    R"("last_kernel_size":7,"residual_kernel_size":3,"dilation_base":2,"compress":2,"transformer_d_model":32,)"
    R"("transformer_num_heads":2,"transformer_num_layers":1,"transformer_layer_scale":0.01,"transformer_context":250,)"
    R"("transformer_max_period":10000,"transformer_dim_feedforward":64)";
const std::string mimi = "{" + mimi_body + "}";
// The array form of the codec section, 21 of its 25 elements; the ratios stay a nested array and
// count as one.
const std::string mimi_array = "[1,24000,12.5,32,16,32,8,1,[4,2],7,7,3,2,2,32,2,1,0.01,250,10000,64]";

// extra is pasted in just before the closing brace, so it has to bring its own leading comma. A
// key given there comes after the required ones, which is how the duplicate-key cases are made.
std::string doc(const std::string& extra = "", const std::string& f = flow, const std::string& m = mimi) {
    return R"({"flow_lm":)" + f + R"(,"mimi":)" + m + R"(,"lsd_decode_steps":8,"eos_threshold":-4)" + extra + "}";
}

// Returns the message without its place, so the tables below do not depend on columns. An
// exception of another type passes through and fails the test.
std::string fault(const std::string& text) {
    try {
        parse_config(text);
    } catch (const json::Error& e) {
        return e.message();
    }
    return "(no error)";
}

TEST(SttsConfig, RequiredKeysOnlyGiveTheDefaults) {
    const TTSConfig t = parse_config(doc());
    EXPECT_FALSE(t.model_id);
    // Both durations default to 10, so a config that names neither has a minimum equal to its
    // maximum.
    EXPECT_EQ(t.audio_prompt_min_duration, 10.0f);
    EXPECT_EQ(t.audio_prompt_max_duration, 10.0f);
    EXPECT_FALSE(t.cfg_null_audio_empty);
    EXPECT_FALSE(t.cfg_null_text_empty);
    EXPECT_TRUE(t.prefix_sinks.empty());
    EXPECT_FALSE(t.speaker_mimi);
    EXPECT_TRUE(t.conditioners.empty());
    EXPECT_FALSE(t.fuser);
    EXPECT_TRUE(t.voices.empty());
    EXPECT_TRUE(t.languages.empty());
    // Unset, which the reader keeps apart from a list that was given empty.
    EXPECT_FALSE(t.embeddings_ext);
    EXPECT_EQ(t.audio_delay, 0u);
    EXPECT_EQ(t.eos_threshold, -4.0f);
    EXPECT_EQ(t.lsd_decode_steps, 8u);
    EXPECT_EQ(t.flow_lm.d_model, 64u);
    EXPECT_FALSE(t.flow_lm.gelu);
    EXPECT_EQ(t.flow_lm.time_rms_norm, TimeRmsNorm::RmsVar);
    EXPECT_EQ(t.flow_lm.flow_type, FlowType::Lsd);
    EXPECT_FALSE(t.flow_lm.z_dim);
    EXPECT_FALSE(t.flow_lm.attn_dim);
    EXPECT_FALSE(t.flow_lm.num_kv_heads);
    EXPECT_EQ(t.mimi.frame_rate, 12.5);
    EXPECT_EQ(t.mimi.ratios, (std::vector<uint64_t>{4, 2}));
    EXPECT_FALSE(t.mimi.downsample_channel_wise);
    EXPECT_FALSE(t.mimi.inner_dim);
    // An empty string from config_problem means the values can be run with; otherwise it holds the
    // reason.
    EXPECT_EQ(checkpoint::config_problem(t), "");
    // Array forms of both sections read the same.
    const TTSConfig a = parse_config(doc("", flow_array, mimi_array));
    EXPECT_EQ(a.flow_lm.ldim, 16u);
    EXPECT_EQ(a.mimi.transformer_dim_feedforward, 64u);
    EXPECT_EQ(a.mimi.ratios, t.mimi.ratios);
}

TEST(SttsConfig, RootRecord) {
    // model_id: null is the same as absent; the codec's GELU resolves from it.
    const TTSConfig none = parse_config(doc(R"(,"model_id":null)"));
    EXPECT_FALSE(none.model_id);
    // With no gelu named in the codec section, the choice follows from model_id: tanh without one,
    // erf with one.
    EXPECT_EQ(none.mimi_with_gelu(none.mimi).gelu, Gelu::Tanh);
    EXPECT_FALSE(none.model_ext());
    const TTSConfig with = parse_config(doc(R"(,"model_id":{"sig":"abc","epoch":3,"extra":[1]})"));
    EXPECT_EQ(with.mimi_with_gelu(with.mimi).gelu, Gelu::Erf);
    // The extension joins the two fields as sig@epoch and is unset without a model_id.
    EXPECT_EQ(with.model_ext(), "abc@3");
    const TTSConfig named = parse_config(doc(R"(,"model_id":{"sig":"a","epoch":1})", flow, "{" + mimi_body + R"(,"gelu":"tanh"})"));
    // A gelu written in the section wins over what model_id would give.
    EXPECT_EQ(named.mimi_with_gelu(named.mimi).gelu, Gelu::Tanh);
    // With both keys absent the first in the record's order is named, and only one fault is
    // reported.
    EXPECT_EQ(fault(doc(R"(,"model_id":{})")), "missing field `sig`");
    EXPECT_EQ(fault(doc(R"(,"model_id":{"sig":"a"})")), "missing field `epoch`");

    // Unknown keys anywhere are skipped, whatever they hold.
    const TTSConfig extra = parse_config(doc(
        R"(,"zzz":{"a":[1,{"b":null}]},"voices":[{"name":"v","prefix":"p","other":1}],)"
        R"("prefix_sinks":{"speaker_wavs":{"dropped_token":true,"x":2},"a":{}},"languages":["en","fr"])"));
    ASSERT_EQ(extra.voices.size(), 1u);
    // The conditions of a voice may be left out, while its name and prefix may not, as the faults
    // below show.
    EXPECT_TRUE(extra.voices[0].conditions.empty());
    EXPECT_EQ(extra.prefix_sinks.begin()->first, "a");  // ordered by name
    EXPECT_TRUE(extra.prefix_sinks.at("speaker_wavs").dropped_token);
    EXPECT_EQ(extra.languages, (std::vector<std::string>{"en", "fr"}));

    // In a map with free names a repeated key is accepted and the later value replaces the
    // earlier. That value is an empty array, the positional form with nothing given, so
    // dropped_token returns to false. A repeated field of a record is an error instead.
    const TTSConfig sinks = parse_config(doc(R"(,"prefix_sinks":{"s":{"dropped_token":true},"s":[]})"));
    EXPECT_FALSE(sinks.prefix_sinks.at("s").dropped_token);  // the last one given
    // By position a voice is name, conditions, prefix. The conditions are a map with free names
    // too, so the second "k" wins.
    const TTSConfig conditions = parse_config(doc(R"(,"voices":[["v",{"k":"1","k":"2"},"p"]])"));
    EXPECT_EQ(conditions.voices[0].conditions.at("k"), "2");
    const TTSConfig ext = parse_config(doc(R"(,"embeddings_ext":[],"audio_delay":5,"cfg_null_text_empty":true)"));
    // Present but empty differs from absent, so both the optional and its content are checked.
    ASSERT_TRUE(ext.embeddings_ext);
    EXPECT_TRUE(ext.embeddings_ext->empty());
    EXPECT_EQ(ext.audio_delay, 5u);
    EXPECT_TRUE(ext.cfg_null_text_empty);

    const std::pair<std::string, std::string> faults[] = {
        {R"({"mimi":)" + mimi + R"(,"lsd_decode_steps":8})", "missing field `flow_lm`"},
        {doc(R"(,"voices":[],"voices":[])"), "duplicate field `voices`"},
        {doc(R"(,"prefix_sinks":{"s":{"dropped_token":true,"dropped_token":true}})"), "duplicate field `dropped_token`"},
        {doc(R"(,"voices":[{"name":"v"}])"), "missing field `prefix`"},
        {doc(R"(,"voices":[{"prefix":"v"}])"), "missing field `name`"},
        {doc(R"(,"voices":null)"), "invalid type: null, expected a sequence"},
        {doc(R"(,"voices":[["v"]])"), "invalid length 1, expected struct VoiceConfig with 3 elements"},
        {doc(R"(,"model_id":["a"])"), "invalid length 1, expected struct ModelId with 2 elements"},
        {doc(R"(,"lsd_decode_steps":8.0)"), "duplicate field `lsd_decode_steps`"},
        {R"({"flow_lm":)" + flow + R"(,"mimi":)" + mimi + R"(,"lsd_decode_steps":8.0,"eos_threshold":1})",
         "invalid type: floating point `8.0`, expected u64"},
        {R"({"flow_lm":)" + flow + R"(,"mimi":)" + mimi + R"(,"lsd_decode_steps":-1,"eos_threshold":1})",
         "invalid value: integer `-1`, expected u64"},
        {"", "EOF while parsing a value"},
        {"\xef\xbb\xbf" + doc(), "expected value"},
        {doc() + " {}", "trailing characters"},
        {"[" + flow + "," + mimi + ",8,1]", "invalid length 4, expected struct TTSConfig with 17 elements"},
        {"[" + flow + "," + mimi + ",8,1,null,1,1,false,false,{},null,[],null,[],[],null,0,9]", "trailing characters"},
        {"5", "invalid type: integer `5`, expected struct TTSConfig"},
    };
    // The second lsd_decode_steps is refused as a duplicate before its value 8.0 is looked at; the
    // same 8.0 given once is a type error. Integers have to be written as integers, a byte order
    // mark is not skipped, and an array with an 18th element fails where the parser expects the
    // closing bracket.
    for (const auto& [text, message] : faults) EXPECT_EQ(fault(text), message) << text;
    // By position model_id has to be present, if only as null: four elements are refused above and
    // five are enough, whereas the object form may leave the key out.
    const TTSConfig five = parse_config("[" + flow + "," + mimi + ",8,1,null]");
    EXPECT_FALSE(five.model_id);
    EXPECT_EQ(five.audio_prompt_max_duration, 10.0f);

    // Places: the closing brace for a missing key, the key's end for a repeated one.
    try {
        // The newline puts the fault on the second line, so the line count is tested along with
        // the column: the 1 is its ninth character.
        parse_config("{\n\"mimi\": 1 }");
        FAIL();
    } catch (const json::Error& e) {
        EXPECT_EQ(e.text(), "invalid type: integer `1`, expected struct MimiConfig at line 2 column 9");
    }
    try {
        // The missing key is only certain once the object closes, so the place is the closing
        // brace at column 2.
        parse_config("{}");
        FAIL();
    } catch (const json::Error& e) {
        EXPECT_EQ(e.text(), "missing field `flow_lm` at line 1 column 2");
    }
}

TEST(SttsConfig, FlowAndCodecSections) {
    // Cuts the closing brace off the flow section, appends the extra keys and closes it again, so
    // the extra text needs a leading comma.
    auto with_flow = [&](const std::string& extra) { return doc("", flow.substr(0, flow.size() - 1) + extra + "}"); };
    // gelu is optional, so null leaves it unset. time_rms_norm and flow_type have defaults but are
    // not optional, and null is an error for them in the table below.
    EXPECT_FALSE(parse_config(with_flow(R"(,"gelu":null)")).flow_lm.gelu);
    // A variant may also be written as an object with one key and a null value; a second key in it
    // is an error.
    EXPECT_EQ(parse_config(with_flow(R"(,"gelu":{"erf":null})")).flow_lm.gelu, Gelu::Erf);
    EXPECT_EQ(parse_config(with_flow(R"(,"time_rms_norm":"rms","flow_type":"pointwise")")).flow_lm.time_rms_norm,
              TimeRmsNorm::Rms);
    EXPECT_EQ(parse_config(with_flow(R"(,"z_dim":null,"attn_dim":32,"num_kv_heads":2)")).flow_lm.attn_dim, 32u);
    // An escaped letter in a key is the same key; a capital letter makes another key.
    EXPECT_EQ(parse_config(doc("", R"({"\u0064_model":64,"num_heads":4,"num_layers":2,"dim_feedforward":128,)"
                                   R"("max_period":10000,"n_bins":100,"lut_dim":32,"flow_dim":48,"flow_depth":2,"ldim":16})"))
                  .flow_lm.d_model,
              64u);
    // Since keys are matched with their case, D_model is just an unknown key and is skipped. ldim
    // is missing as well, but the message names d_model, which comes first in the record.
    const std::string no_d_model =
        R"({"D_model":64,"num_heads":4,"num_layers":2,"dim_feedforward":128,"max_period":10000,"n_bins":100,)"
        R"("lut_dim":32,"flow_dim":48,"flow_depth":2})";
    const std::pair<std::string, std::string> faults[] = {
        {with_flow(R"(,"gelu":"ERF")"), "unknown variant `ERF`, expected `tanh` or `erf`"},
        {with_flow(R"(,"time_rms_norm":null)"), "expected value"},
        {with_flow(R"(,"flow_type":3)"), "expected value"},
        {with_flow(R"(,"flow_type":"sde")"), "unknown variant `sde`, expected one of `lsd`, `drifting`, `pointwise`"},
        {with_flow(R"(,"gelu":{"erf":null,"tanh":null})"), "expected value"},
        {with_flow(R"(,"ldim":2)"), "duplicate field `ldim`"},
        {doc("", no_d_model), "missing field `d_model`"},
        {doc("", R"({"d_model":4.5})"), "invalid type: floating point `4.5`, expected u64"},
        {doc("", R"({"d_model":-3})"), "invalid value: integer `-3`, expected u64"},
        {doc("", "[64,4,2,128,10000,100,32,48,2]"), "invalid length 9, expected struct FlowLMConfig with 16 elements"},
        {doc("", "[64,4,2,128,10000,100,32,48,2,16,null,\"rms\",\"lsd\",null,null,null,7]"), "trailing characters"},
        {doc("", flow, "\"x\""), "invalid type: string \"x\", expected struct MimiConfig"},
        {doc("", flow, "[1]"), "invalid length 1, expected struct MimiConfig with 25 elements"},
        {doc(R"(,"speaker_mimi":{"prefix":"p"})"), "missing field `mimi`"},
        {doc(R"(,"speaker_mimi":[1])"), "invalid type: integer `1`, expected a string"},
    };
    // A wrong value stops the reading at once: {"d_model":4.5} reports the type and not the nine
    // missing keys. By position, 9 elements are too few because the tenth, ldim, has no default,
    // and a 17th is one too many.
    for (const auto& [text, message] : faults) EXPECT_EQ(fault(text), message) << text;
    // An empty list of ratios reads as no ratios; reading does not ask for a minimum count.
    EXPECT_EQ(parse_config(doc("", flow, "[1,24000,12.5,32,16,32,8,1,[],7,7,3,2,2,32,2,1,0.01,250,10000,64]")).mimi.ratios.size(),
              0u);
    // The nested codec record is read by the same rules as the main one, so its array form works
    // here as well.
    const TTSConfig speaker = parse_config(doc(R"(,"speaker_mimi":{"prefix":"speaker_mimi","mimi":)" + mimi_array + "}"));
    ASSERT_TRUE(speaker.speaker_mimi);
    EXPECT_EQ(speaker.speaker_mimi->prefix, "speaker_mimi");
    EXPECT_FALSE(parse_config(doc(R"(,"speaker_mimi":null)")).speaker_mimi);
    EXPECT_EQ(parse_config(doc("", flow, "{" + mimi_body + R"(,"inner_dim":24,"downsample_channel_wise":true})")).mimi.inner_dim,
              24u);
}

TEST(SttsConfig, ConditionersAndFuser) {
    const std::string lut = R"({"n_bins":3,"dim":8,"tokenizer":"noop","possible_values":["a","b","c"]})";
    // The list is inserted as it stands, so each caller supplies the brackets, and a case can pass
    // something that is not a list.
    auto conds = [&](const std::string& list) { return doc(R"(,"conditioners":)" + list); };
    const TTSConfig first = parse_config(conds(R"([{"type":"lut","name":"speaker","lut":)" + lut + "}]"));
    // The type may come after the data it governs. The entry therefore has to be held until the
    // tag is known, and its fields are read only then.
    const TTSConfig last = parse_config(conds(R"([{"name":"speaker","lut":)" + lut + R"(,"type":"lut"}])"));
    // By position the tag comes first, then the name, then the record, which may itself be an
    // array.
    const TTSConfig arrays = parse_config(conds(R"([["lut","speaker",[3,8,"noop",["a","b","c"]]]])"));
    // All three spellings have to give the same entry, so one set of checks runs over each.
    for (const TTSConfig* t : {&first, &last, &arrays}) {
        ASSERT_EQ(t->conditioners.size(), 1u);
        EXPECT_EQ(t->conditioners[0].kind, ConditionerConfig::Kind::Lut);
        EXPECT_EQ(t->conditioners[0].name, "speaker");
        EXPECT_EQ(t->conditioners[0].lut.possible_values->size(), 3u);
    }
    // Only the record that belongs to the type is read. A lut of 5 would be an error in a lut
    // entry, but here it is skipped like an unknown key.
    const TTSConfig cont = parse_config(conds(R"([{"type":"continuous","name":"speed","continuous":{"scale_factor":1,"dim":8},"lut":5}])"));
    EXPECT_EQ(cont.conditioners[0].continuous.scale_factor, 1.0f);
    // max_period was left out and takes its default of 10000; scale_factor and dim were given, and
    // scale_factor has no default.
    EXPECT_EQ(cont.conditioners[0].continuous.max_period, 10000.0f);
    // Here the list ends before possible_values and below it is null; both leave it unset, which
    // is not the same as an empty list.
    EXPECT_FALSE(parse_config(conds(R"([["lut","x",[3,8,"noop"]]])")).conditioners[0].lut.possible_values);
    EXPECT_FALSE(parse_config(conds(R"([["lut","x",{"n_bins":3,"dim":8,"tokenizer":"noop","possible_values":null}]])"))
                     .conditioners[0].lut.possible_values);
    EXPECT_TRUE(parse_config(conds("[]")).conditioners.empty());
    EXPECT_FALSE(parse_config(doc(R"(,"fuser":null)")).fuser);
    // An empty object or array still makes a fuser, one whose sum is empty, while null makes none.
    // The conditioners' loader treats the two differently, so the distinction has to survive the
    // reading.
    EXPECT_TRUE(parse_config(doc(R"(,"fuser":{})")).fuser->sum.empty());
    EXPECT_TRUE(parse_config(doc(R"(,"fuser":[])")).fuser->sum.empty());
    EXPECT_EQ(parse_config(doc(R"(,"fuser":[["a","b"]])")).fuser->sum, (std::vector<std::string>{"a", "b"}));

    const std::pair<std::string, std::string> faults[] = {
        {conds(R"([{"type":"Lut","name":"x","lut":{}}])"), "unknown variant `Lut`, expected `lut` or `continuous`"},
        {conds(R"([{"type":0}])"), "invalid type: integer `0`, expected variant identifier"},
        {conds(R"([{"type":true}])"), "invalid type: boolean `true`, expected variant identifier"},
        {conds(R"([{"type":null}])"), "invalid type: null, expected variant identifier"},
        {conds(R"([{"type":{"lut":null}}])"), "invalid type: map, expected variant identifier"},
        {conds(R"(["lut"])"), "invalid type: string \"lut\", expected internally tagged enum ConditionerConfig"},
        {conds(R"([null])"), "invalid type: null, expected internally tagged enum ConditionerConfig"},
        {conds(R"([{"name":"x"}])"), "missing field `type`"},
        {conds(R"([[]])"), "missing field `type`"},
        {conds(R"([{"type":"lut","type":"lut"}])"), "duplicate field `type`"},
        {conds(R"([{"type":"lut","name":"x"}])"), "missing field `lut`"},
        {conds(R"([{"type":"lut"}])"), "missing field `name`"},
        {conds(R"([{"type":"lut","name":"x","name":"x","lut":)" + lut + "}]"), "duplicate field `name`"},
        {conds(R"([{"type":"lut","name":"x","lut":{"n_bins":4.0,"dim":8,"tokenizer":"noop"}}])"),
         "invalid type: floating point `4.0`, expected u64"},
        {conds(R"([{"type":"lut","name":"x","lut":{"dim":8}}])"), "missing field `n_bins`"},
        {conds(R"([{"type":"continuous","name":"x","continuous":{"dim":8}}])"), "missing field `scale_factor`"},
        {conds(R"([{"type":"lut","name":"x","lut":5}])"), "invalid type: integer `5`, expected struct LutConditionerConfig"},
        {conds(R"([["lut","x"]])"), "invalid length 1, expected struct variant ConditionerConfig::Lut with 2 elements"},
        {conds(R"([["continuous"]])"), "invalid length 0, expected struct variant ConditionerConfig::Continuous with 2 elements"},
        {conds(R"([["lut","x",{},4]])"), "invalid length 3, expected 2 elements in sequence"},
        {conds(R"([["lut","x",[3,8]]])"), "invalid length 2, expected struct LutConditionerConfig with 4 elements"},
        {conds(R"([["lut","x",[3,8,"noop",null,5]]])"), "invalid length 5, expected 4 elements in sequence"},
        {conds(R"([["continuous","x",[1,8,2,5]]])"), "invalid length 4, expected 3 elements in sequence"},
        {conds("null"), "invalid type: null, expected a sequence"},
        {doc(R"(,"fuser":[[],[]])"), "trailing characters"},
        {doc(R"(,"fuser":[[],])"), "trailing comma"},
        {doc(R"(,"fuser":{"sum":[],"sum":[]})"), "duplicate field `sum`"},
        {doc(R"(,"fuser":"x")"), "invalid type: string \"x\", expected struct FuserConfig"},
    };
    // Lengths inside an entry do not count the tag, so ["lut","x"] has length 1 of 2. A held entry
    // reports surplus elements by length, as with 5 for a lut record of 4, whereas the fuser,
    // which is read directly, reports trailing characters.
    for (const auto& [text, message] : faults) EXPECT_EQ(fault(text), message) << text;

    // Faults inside a held record are reported where the record ended.
    try {
        // The number 1 stands at column 8 of the second line, but the entry is read only after it
        // has been held in full, so the reported place is its closing brace at column 18.
        parse_config(doc(",\"conditioners\":[{\"type\":\"lut\",\n\"name\":1,\"lut\":{}}]"));
        FAIL();
    } catch (const json::Error& e) {
        EXPECT_EQ(e.text(), "invalid type: integer `1`, expected a string at line 2 column 18");
    }
}

TEST(SttsConfig, ReadingTheFile) {
    morvel_test::temp_dir dir("stts_config");
    auto write = [&](const std::string& name, const std::string& text) {
        // The stream is a temporary that is destroyed at the end of the statement, so the file is
        // flushed and closed before its path is returned. Binary mode keeps Windows from changing
        // line ends, and with them the bytes the reader sees.
        std::ofstream(dir.path(name), std::ios::binary) << text;
        return dir.path(name);
    };
    EXPECT_EQ(checkpoint::read_config(write("ok.json", doc())).flow_lm.d_model, 64u);
    // Returns the error for its kind and its text to be checked separately. A read that succeeds
    // yields a busy error, whose kind and text match no expectation below, so an unexpected
    // success fails the comparison.
    auto error_of = [](const std::string& path) {
        try {
            checkpoint::read_config(path);
        } catch (const Error& e) {
            return e;
        }
        return Error::busy("(no error)");
    };
    const std::string missing = dir.path("none.json");
    const Error nf = error_of(missing);
    EXPECT_EQ(nf.kind(), ErrorKind::NotFound);
    // The name is quoted inside the message and the system's reason follows it with its number.
    EXPECT_EQ(nf.text(), "cannot read config \"" + missing + "\": No such file or directory (os error 2)");
    // An empty name gives the folder itself. The error is of the Io kind and carries the bare
    // system text, without the path.
    const Error folder = error_of(dir.path(""));
    EXPECT_EQ(folder.kind(), ErrorKind::Io);
    EXPECT_EQ(folder.text(), "Is a directory (os error 21)");
    // The byte 0xff cannot occur in UTF-8. That is reported as a failure to read and not as bad
    // JSON, so the kind is Io and the text lacks the usual "config" prefix.
    const Error bad_utf8 = error_of(write("bytes.json", "{\"a\":\"\xff\"}"));
    EXPECT_EQ(bad_utf8.kind(), ErrorKind::Io);
    EXPECT_EQ(bad_utf8.text().find("config"), std::string::npos);
    // The path is named as the user writes it: a Windows path's separators, a quote or a backslash in a
    // Linux name are not doubled.
#ifdef _WIN32
    const std::string odd_name = write("weird.json", "");  // Windows names hold no quote or backslash
    ASSERT_NE(odd_name.find('\\'), std::string::npos);
#else
    const std::string odd_name = write("\xeb\xaa\xa9\xec\x86\x8c\xeb\xa6\xac we\"i\\rd.json", "");
#endif
    const Error empty = error_of(odd_name);
    EXPECT_EQ(empty.kind(), ErrorKind::InvalidData);
    EXPECT_EQ(empty.text(), "cannot parse config \"" + odd_name + "\": EOF while parsing a value at line 1 column 0");
    // The byte order mark counts as content, so the fault is at the first column and not at the
    // brace behind it.
    const Error bom = error_of(write("bom.json", "\xef\xbb\xbf" + doc()));
    EXPECT_EQ(bom.text(), "cannot parse config \"" + dir.path("bom.json") + "\": expected value at line 1 column 1");

    // Values the engine cannot run with are refused with the key and the value.
    const std::pair<std::string, std::string> ranges[] = {
        {R"(,"lsd_decode_steps":1001)", "`lsd_decode_steps` is 1001; it must be 0 to 1000"},
        {R"(,"lsd_decode_steps":100000)", "`lsd_decode_steps` is 100000; it must be 0 to 1000"},
    };
    for (const auto& [extra, reason] : ranges) {
        std::string text = doc();
        // 21 is the length of the searched text, from the comma to the 8. If doc() ever spelled
        // this key differently, find would return npos and replace would throw std::out_of_range,
        // so the test cannot pass by accident.
        text.replace(text.find(R"(,"lsd_decode_steps":8)"), 21, extra);
        const Error e = error_of(write("range.json", text));
        EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
        EXPECT_EQ(e.text(), "config \"" + dir.path("range.json") + "\": " + reason);
    }
    // No decoding steps (the noise is the latent) and the most steps allowed both load.
    for (const uint64_t steps : {0u, 1000u}) {
        std::string text = doc();
        text.replace(text.find(R"(,"lsd_decode_steps":8)"), 21, ",\"lsd_decode_steps\":" + std::to_string(steps));
        // Both ends of the range belong to it: 0 and 1000 load, 1001 was refused above.
        EXPECT_EQ(checkpoint::read_config(write("steps.json", text)).lsd_decode_steps, steps);
    }
    // Rates and periods that read as numbers but cannot be run with are refused at open, naming the field
    // and its range; the ends of each range load.
    const std::string rates = "; with `mimi.sample_rate` 24000 it must be 0.02288818359375 to 24000";
    const std::string periods = "; it must be 1 to 1000000000";
    // An unfinished piece that stops right after the max_period key. Each use adds the number and
    // then }}], which closes the inner record, the entry and the list.
    const std::string speed = R"(,"conditioners":[{"type":"continuous","name":"speed","continuous":)"
                              R"({"scale_factor":1,"dim":8,"max_period":)";
    const struct {
        std::string from, to, reason;
    } nonsense[] = {
        {"\"frame_rate\":12.5", "\"frame_rate\":1e-300", "`mimi.frame_rate` is 1e-300" + rates},
        {"\"frame_rate\":12.5", "\"frame_rate\":0", "`mimi.frame_rate` is 0" + rates},
        {"\"frame_rate\":12.5", "\"frame_rate\":-12.5", "`mimi.frame_rate` is -12.5" + rates},
        {"\"frame_rate\":12.5", "\"frame_rate\":0.0228", "`mimi.frame_rate` is 0.0228" + rates},
        {"\"frame_rate\":12.5", "\"frame_rate\":24000.5", "`mimi.frame_rate` is 24000.5" + rates},
        {"\"frame_rate\":12.5", "\"frame_rate\":1e300", "`mimi.frame_rate` is 1e+300" + rates},
        {"\"max_period\":10000,\"n_bins\"", "\"max_period\":0,\"n_bins\"", "`flow_lm.max_period` is 0" + periods},
        {"\"max_period\":10000,\"n_bins\"", "\"max_period\":-1,\"n_bins\"", "`flow_lm.max_period` is -1" + periods},
        {"\"max_period\":10000,\"n_bins\"", "\"max_period\":0.5,\"n_bins\"", "`flow_lm.max_period` is 0.5" + periods},
        {"\"max_period\":10000,\"n_bins\"", "\"max_period\":4611686018427387904,\"n_bins\"",
         "`flow_lm.max_period` is 4611686018427387904" + periods},
        {"\"max_period\":10000,\"n_bins\"", "\"max_period\":1e40,\"n_bins\"", "`flow_lm.max_period` is inf" + periods},
        {"\"transformer_max_period\":10000", "\"transformer_max_period\":0", "`mimi.transformer_max_period` is 0" + periods},
        {"\"eos_threshold\":-4", "\"eos_threshold\":-4" + speed + "0}}]",
         "conditioner \"speed\" has `max_period` 0" + periods},
    };
    // Each case changes one value of a valid document, so the reason can only come from that
    // value. The numbers appear as they were stored: 1e40 does not fit single precision and is
    // reported as inf, while 4611686018427387904 is a power of two and survives unchanged.
    for (const auto& c : nonsense) {
        std::string text = doc();
        // Only the first match is replaced, and the search includes the opening quote of the key,
        // so max_period does not match inside transformer_max_period.
        text.replace(text.find(c.from), c.from.size(), c.to);
        const Error e = error_of(write("nonsense.json", text));
        EXPECT_EQ(e.kind(), ErrorKind::InvalidData) << c.to;
        EXPECT_EQ(e.text(), "config \"" + dir.path("nonsense.json") + "\": " + c.reason) << c.to;
    }
    const std::pair<std::string, std::string> edges[] = {
        {"\"frame_rate\":12.5", "\"frame_rate\":0.02288818359375"},
        {"\"frame_rate\":12.5", "\"frame_rate\":24000"},
        {"\"max_period\":10000,\"n_bins\"", "\"max_period\":1,\"n_bins\""},
        {"\"transformer_max_period\":10000", "\"transformer_max_period\":1e9"},
        {"\"eos_threshold\":-4", "\"eos_threshold\":-4" + speed + "1000000000}}]"},
    };
    // The values at the very ends of the ranges must load, which catches a comparison that leaves
    // out its end.
    for (const auto& [from, to] : edges) {
        std::string text = doc();
        text.replace(text.find(from), from.size(), to);
        EXPECT_NO_THROW(checkpoint::read_config(write("edge.json", text))) << to;
    }
    // Not a number at all (only reachable from code; JSON has no NaN).
    TTSConfig t = parse_config(doc());
    // Comparisons with NaN are false, so a check that only asks whether a value is below or above
    // the range would let it through; the range test has to be written so that NaN fails it.
    t.flow_lm.max_period = std::nanf("");
    EXPECT_EQ(checkpoint::config_problem(t), "`flow_lm.max_period` is NaN" + periods);
    t = parse_config(doc());
    t.mimi.frame_rate = std::nan("");
    EXPECT_EQ(checkpoint::config_problem(t), "`mimi.frame_rate` is NaN" + rates);

    // The config is parsed afresh before each change, so the faults do not pile up and each
    // message belongs to one value.
    t = parse_config(doc());
    t.mimi.transformer_context = 0;
    EXPECT_EQ(checkpoint::config_problem(t), "`mimi.transformer_context` is 0; it must be 1 to 1048576");
    t = parse_config(doc());
    // The key reads as any integer, but only one channel can be made, so the refusal comes from
    // the range check and not from the parser.
    t.mimi.channels = 2;
    EXPECT_EQ(checkpoint::config_problem(t), "`mimi.channels` is 2; the codec makes one channel");
    t = parse_config(doc());
    t.mimi.frame_rate = 0;
    // Only the key is looked for here; the full text for a rate of 0 was compared above.
    EXPECT_NE(checkpoint::config_problem(t).find("`mimi.frame_rate`"), std::string::npos);
    t = parse_config(doc());
    // Every ratio is checked on its own: the 4 is fine and the 0 after it is the one named.
    t.mimi.ratios = {4, 0};
    EXPECT_EQ(checkpoint::config_problem(t), "`mimi.ratios` holds 0; each ratio must be 1 to 1024");
    t = parse_config(doc());
    // The cast comes before the shift because shifting a 32-bit int by 40 would be undefined. The
    // result is 1099511627776, which has to be printed in full.
    t.flow_lm.d_model = uint64_t(1) << 40;
    EXPECT_NE(checkpoint::config_problem(t).find("`flow_lm.d_model` is 1099511627776"), std::string::npos);
}

}  // namespace
