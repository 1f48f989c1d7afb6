// The configuration model: the generated and saved text forms, saving and loading.
#include <gtest/gtest.h>

#include "morvane/config/config.h"
#include "test_support.h"

namespace morvane {
namespace {

using testing_support::fileMode;
using testing_support::readFile;
using testing_support::writeFile;

// Compares the written text of a configuration with one golden file, and checks what the decoders
// take, refuse and report. The golden text is the first-run form; withoutMarker cuts the set-up
// key out of it to get the default form, and withoutPrefix then strips the line prefix to get the
// saved form, so the three forms are tied together. Decoding tests feed literal JSON to
// DecodeConfiguration, which skips unknown keys, or to DecodeReceivedConfiguration, which refuses
// them, and compare the values or the exact error text. Tests on the ConfigFile fixture work in a
// scratch folder, so plain names such as config.json are enough.
std::string golden() { return readFile(MORVANE_CONFIG_TESTDATA "/first_run_config.json"); }

std::string withoutMarker(std::string text) {
    // Four blanks are two of prefix and two of indent. The match includes the newline, so the cut
    // takes out the whole line and leaves no blank one.
    const std::string marker = "    \"initialSetup\": {},\n";
    auto p = text.find(marker);
    // An ASSERT can't stand in a function that returns a value, so a missing marker is recorded
    // here and the text goes back uncut. The test below is still needed, as erase throws when
    // given npos.
    EXPECT_NE(p, std::string::npos);
    if (p != std::string::npos)
        text.erase(p, marker.size());
    return text;
}

// The saved form of a generated text: the two-blank prefix of every line after the first gone.
std::string withoutPrefix(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The newline is copied before the skip, and the loop's own increment then lands on the
        // first character after the prefix, so four leading blanks become two. At the last
        // character, compare starts at the end of the text, which is allowed and finds no match.
        out += text[i];
        if (text[i] == '\n' && text.compare(i + 1, 2, "  ") == 0)
            i += 2;
    }
    return out;
}

class ConfigFile : public testing_support::ScratchDir {};

TEST_F(ConfigFile, FirstRunFileIsTheGeneratedFormByteForByte) {
    auto text = GenerateInitialSetupConfig();
    // Stops the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(text.ok()) << text.error().text();
    // readFile gives empty text for a file it can't open, so a missing golden file shows up as a
    // mismatch and not as an error of its own.
    EXPECT_EQ(*text, golden());

    ASSERT_TRUE(WriteInitialSetupConfig("config.json").ok());
    EXPECT_EQ(readFile("config.json"), golden());
    // fileMode keeps the set-id and sticky bits as well as the permissions, and gives 0 for a
    // missing file, so this also fails if nothing was written.
    EXPECT_EQ(fileMode("config.json"), 0644u);

    auto loaded = LoadConfiguration("config.json");
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_TRUE(loaded->RequiresInitialSetup());
    // The free function takes a pointer and answers false for null, so a caller without a loaded
    // configuration can ask too.
    EXPECT_TRUE(RequiresInitialSetup(&*loaded));
    EXPECT_FALSE(RequiresInitialSetup(nullptr));
}

TEST_F(ConfigFile, DefaultTextIsTheFirstRunTextWithoutTheMarker) {
    auto text = GenerateDefaultConfig();
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, withoutMarker(golden()));
    // Ties the two routes to the default text together: the generator and a Config built in memory
    // must give the same bytes, two-blank prefix included.
    EXPECT_EQ(DefaultConfig().GetInJSONFormat().valueOr(""), *text);
}

TEST_F(ConfigFile, SavedFormHasNoPrefixModeSixHundredAndNoMarkerKey) {
    Config cfg = DefaultConfig();
    ASSERT_TRUE(cfg.SaveTo("saved.json").ok());
    std::string saved = readFile("saved.json");
    // The order of the helpers matters. withoutMarker looks for a line with four leading blanks;
    // once withoutPrefix has run, that line has two and would not be found.
    EXPECT_EQ(saved, withoutPrefix(withoutMarker(golden())));
    // Searches for the bare key, so the marker would be caught in whatever layout it was written.
    EXPECT_EQ(saved.find("initialSetup"), std::string::npos);
    EXPECT_EQ(fileMode("saved.json"), 0600u);

    // A save over an existing first-run file leaves the saving mode, not the old one.
    ASSERT_TRUE(WriteInitialSetupConfig("config.json").ok());
    // Save takes no path and writes config.json. The file already exists with mode 0644, and a
    // mode passed to open counts just when a file is created, so this checks that the mode changes
    // on a rewrite too.
    ASSERT_TRUE(cfg.Save().ok());
    EXPECT_EQ(fileMode("config.json"), 0600u);

    // Both forms read back into the same configuration.
    auto fromSaved = LoadConfiguration("saved.json");
    // This text still has the prefix, which is plain white space to the decoder.
    auto fromGenerated = DecodeConfiguration(cfg.GetInJSONFormat().valueOr(""));
    ASSERT_TRUE(fromSaved.ok() && fromGenerated.ok());
    EXPECT_EQ(*fromSaved, cfg);
    EXPECT_EQ(*fromGenerated, cfg);
}

TEST_F(ConfigFile, AbsentSectionsAndMappingsAreWrittenAsNull) {
    Config empty;
    ASSERT_TRUE(empty.SaveTo("empty.json").ok());
    // The optional sections are written as null, while cloud is written as an object with its zero
    // values. An absent set-up marker leaves no key at all, and the text ends without a newline.
    EXPECT_EQ(readFile("empty.json"), "{\n"
                                      "  \"echipament\": null,\n"
                                      "  \"rulare\": null,\n"
                                      "  \"general\": null,\n"
                                      "  \"cloud\": {\n"
                                      "    \"active\": false,\n"
                                      "    \"enrollmentUUID\": \"\"\n"
                                      "  },\n"
                                      "  \"versiune\": 0\n"
                                      "}");

    struct Case {
        // Three states must stay apart: no list, an empty list and a list with a null entry. The
        // entries are optional themselves, which is what makes the third one possible.
        std::optional<ListaModalitatiDePlata> mapping;
        // Each expected text has a newline and no comma after the value, so it also holds the
        // mapping to be the last key of its section.
        std::string expected;
    } cases[] = {
        {std::nullopt, "\"mapareModalitatiPlata\": null\n"},
        {ListaModalitatiDePlata{}, "\"mapareModalitatiPlata\": []\n"},
        {ListaModalitatiDePlata{std::nullopt}, "\"mapareModalitatiPlata\": [\n      null\n    ]\n"},
    };
    for (const auto &c : cases) {
        Config cfg = DefaultConfig();
        cfg.General->MapareModalitatiDePlata = c.mapping;
        ASSERT_TRUE(cfg.SaveTo("m.json").ok());
        std::string text = readFile("m.json");
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        auto back = LoadConfiguration("m.json");
        ASSERT_TRUE(back.ok());
        // An absent optional and one holding an empty list compare unequal, so this fails if null
        // and [] are folded into one on the way through the file.
        EXPECT_EQ(back->General->MapareModalitatiDePlata, c.mapping);
    }
}

TEST_F(ConfigFile, HtmlCharactersAndLineSeparatorsAreEscapedAndReadBack) {
    Config cfg = DefaultConfig();
    // The last six bytes are the UTF-8 forms of U+2028 and U+2029, which the expected text below
    // shows as escapes.
    cfg.General->TransformaCifDinTextPublicitarInFactura = "<CIF & co>\xE2\x80\xA8\xE2\x80\xA9";
    // The comma operator saves first and then yields the file's text, so both forms go through the
    // same checks. A failed save leaves nothing to read, and the search below then fails.
    for (const auto &text :
         {cfg.GetInJSONFormat().valueOr(""), (cfg.SaveTo("c.json").ok(), readFile("c.json"))}) {
        // In a raw string the backslashes are plain characters, so this looks for the
        // six-character escapes themselves and not for the characters they stand for.
        EXPECT_NE(text.find(R"("\u003cCIF \u0026 co\u003e\u2028\u2029")"), std::string::npos);
        auto back = DecodeConfiguration(text);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, cfg);
    }
    // A reader takes the characters written plainly as well.
    auto plain =
        DecodeConfiguration(R"({"general": {"transformaCifDinTextPublicitarInFactura": "<a&b>"}})");
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->General->TransformaCifDinTextPublicitarInFactura, "<a&b>");
}

// The expected texts have the wording of Go's encoding/json. The field is named by its innermost
// type and then the key path from the root: Echipament.echipament.baudRate is the type Echipament
// followed by two keys. The number itself is quoted when the field is numeric; for the text field
// parolaOperator it is left out.
TEST_F(ConfigFile, LoadRefusesWrongTypesFractionsNegativesAndOverflows) {
    struct Case {
        // The number cases sit on the edges of the rules. 1e3 is a whole number, yet an integer
        // field refuses the exponent form. 18446744073709551616 is 2 to the power 64, one more
        // than a 64-bit unsigned field can hold. Empty or blank text gives EOF, not a syntax
        // error.
        const char *json;
        const char *error;
    } cases[] = {
        {R"({"echipament": {"baudRate": -1}})",
         "json: cannot unmarshal number -1 into Go struct field Echipament.echipament.baudRate of "
         "type uint"},
        {R"({"echipament": {"numarOperator": 1.5}})",
         "json: cannot unmarshal number 1.5 into Go struct field "
         "Echipament.echipament.numarOperator of type int"},
        {R"({"echipament": {"numarLogic": 1e3}})",
         "json: cannot unmarshal number 1e3 into Go struct field Echipament.echipament.numarLogic "
         "of type int"},
        {R"({"versiune": 99999999999999999999})",
         "json: cannot unmarshal number 99999999999999999999 into Go struct field Config.versiune "
         "of type int"},
        {R"({"general": {"intervalPastrareBonuriInDirector": 18446744073709551616}})",
         "json: cannot unmarshal number 18446744073709551616 into Go struct field "
         "General.general.intervalPastrareBonuriInDirector of type uint"},
        {R"({"rulare": {"rezident": "true"}})",
         "json: cannot unmarshal string into Go struct field Rulare.rulare.rezident of type bool"},
        {R"({"rulare": {"httpPort": "8080"}})",
         "json: cannot unmarshal string into Go struct field Rulare.rulare.httpPort of type int"},
        {R"({"echipament": {"parolaOperator": 83561234}})",
         "json: cannot unmarshal number into Go struct field Echipament.echipament.parolaOperator "
         "of type string"},
        {R"({"echipament": []})", "json: cannot unmarshal array into Go struct field "
                                  "Config.echipament of type config.Echipament"},
        {R"({"cloud": "x"})", "json: cannot unmarshal string into Go struct field Config.cloud of "
                              "type config.CloudConfig"},
        {R"({"initialSetup": true})", "json: cannot unmarshal bool into Go struct field "
                                      "Config.initialSetup of type config.InitialSetupState"},
        {R"({"general": {"mapareModalitatiPlata": {}}})",
         "json: cannot unmarshal object into Go struct field General.general.mapareModalitatiPlata "
         "of type "
         "[]*config.ModalitatiDePlata"},
        {R"({"general": {"mapareModalitatiPlata": [5]}})",
         "json: cannot unmarshal number into Go struct field General.general.mapareModalitatiPlata "
         "of type "
         "config.ModalitatiDePlata"},
        {R"({"general": {"mapareModalitatiPlata": [{"pozitie": 0.5}]}})",
         "json: cannot unmarshal number 0.5 into Go struct field "
         "ModalitatiDePlata.general.mapareModalitatiPlata.pozitie of type int"},
        // The first error in file order is the one given.
        {R"({"echipament": {"baudRate": -2, "numarOperator": 1.5}, "versiune": "x"})",
         "json: cannot unmarshal number -2 into Go struct field Echipament.echipament.baudRate of "
         "type uint"},
        {R"({"general": {"mapareModalitatiPlata": 5, "httpProxy": 1}})",
         "json: cannot unmarshal number into Go struct field General.general.mapareModalitatiPlata "
         "of type []*config.ModalitatiDePlata"},
        {"[]", "json: cannot unmarshal array into Go value of type config.Config"},
        {"", "EOF"},
        {" \n\t", "EOF"},
    };
    for (const auto &c : cases) {
        auto r = DecodeConfiguration(c.json);
        ASSERT_FALSE(r.ok()) << c.json;
        EXPECT_EQ(r.error().text(), c.error) << c.json;
    }
}

TEST_F(ConfigFile, LoadMatchesKeysIgnoringCaseAndLeavesMissingKeysZero) {
    auto r = DecodeConfiguration(R"({"ECHIPAMENT": {"TipEchipament": "daisy", "PORT": "/dev/ttyS0",
        "necunoscut": [1, {"a": 2}]}, "Versiune": 7, "altceva": null})");
    // Unknown keys are skipped whatever they hold, here a list with an object inside and a null.
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(r->Echipament.has_value());
    EXPECT_EQ(r->Echipament->TipEchipament, "daisy");
    EXPECT_EQ(r->Echipament->Port, "/dev/ttyS0");
    // The section is present because its key is; keys missing inside it read as zero or empty.
    // Sections missing from the text stay absent, as the checks on Rulare and General show.
    EXPECT_EQ(r->Echipament->BaudRate, 0u);
    EXPECT_EQ(r->Echipament->ParolaOperator, "");
    EXPECT_FALSE(r->Rulare.has_value());
    EXPECT_FALSE(r->General.has_value());
    EXPECT_EQ(r->Versiune, 7);
    // Version 7 is below the current 12, and decoding alone leaves it at 7.
    EXPECT_TRUE(r->UpgradeIsRequired());
}

TEST_F(ConfigFile, NullsRepeatedKeysAndTheFirstValueOnly) {
    auto onlyBraces = DecodeConfiguration("{}");
    ASSERT_TRUE(onlyBraces.ok());
    EXPECT_EQ(*onlyBraces, Config{});
    // Decoding and validation are separate steps: an empty object decodes without error, and the
    // missing section is reported by ValidateConfig.
    EXPECT_EQ(onlyBraces->ValidateConfig().error().text(),
              "informatiile de echipament nu au fost regasite in fisierul de configurare");

    // Null leaves a field as it is and makes a section or the marker absent.
    auto nulls = DecodeConfiguration(
        R"({"echipament": {"port": null, "baudRate": null}, "rulare": null, "initialSetup": null,
            "cloud": null, "versiune": null})");
    ASSERT_TRUE(nulls.ok());
    // Compares an optional with a value, so an absent section would fail here. An object holding
    // nothing but nulls still makes the section present.
    EXPECT_EQ(nulls->Echipament, Echipament{});
    EXPECT_FALSE(nulls->Rulare || nulls->InitialSetup);

    // The marker counts by being there as an object; its unknown content is ignored.
    auto marker = DecodeConfiguration(R"({"initialSetup": {"x": 1}})");
    ASSERT_TRUE(marker.ok());
    EXPECT_TRUE(marker->RequiresInitialSetup());

    // A repeated key is applied again, in file order.
    auto repeated = DecodeConfiguration(
        R"({"echipament": {"port": "a", "Port": "b"}, "Echipament": {"baudRate": 9600},
            "rulare": {"logLevel": "debug"}, "rulare": null})");
    ASSERT_TRUE(repeated.ok());
    // "port" and "Port" are the same key, so the later "b" wins. The second section object is
    // merged into the first: it sets the baud rate and leaves the port alone. The later null, in
    // contrast, drops the whole rulare section.
    EXPECT_EQ(repeated->Echipament->Port, "b");
    EXPECT_EQ(repeated->Echipament->BaudRate, 9600u);
    EXPECT_FALSE(repeated->Rulare.has_value());

    // Decoding ends with the first complete value, so 12 stands and neither the second object nor
    // the garbage after it raises an error.
    auto first = DecodeConfiguration(R"({"versiune": 12} {"versiune": 3} garbage)");
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->Versiune, 12);
}

TEST_F(ConfigFile, AReceivedConfigurationRefusesEveryUnknownKey) {
    // Each row puts the unknown key in another place: the root, two sections, a list entry, the
    // cloud object and the marker. The one with a null value is refused as well.
    const char *unknown[][2] = {
        {R"({"versiune": 12, "extra": 1})", "extra"},
        {R"({"echipament": {"port": "COM1", "Viteza": 9600}})", "Viteza"},
        {R"({"general": {"directorBonuriRaspuns": "r", "x": null}})", "x"},
        {R"({"general": {"mapareModalitatiPlata": [{"modalitate": "CARD", "cod": 2}]}})", "cod"},
        {R"({"cloud": {"active": false, "token": "t"}})", "token"},
        {R"({"initialSetup": {"pas": 1}})", "pas"},
    };
    for (const auto &[text, key] : unknown) {
        auto strict = DecodeReceivedConfiguration(text);
        ASSERT_FALSE(strict.ok()) << text;
        // The error names the bare key without its path, so "cod" is all that is given for a key
        // deep in the mapping list.
        EXPECT_EQ(strict.error().text(), std::string("json: unknown field \"") + key + "\"");
        EXPECT_TRUE(DecodeConfiguration(text).ok()) << "a file may carry unknown keys: " << text;
    }
}

TEST_F(ConfigFile, AReceivedConfigurationKeepsNegativeUnsignedKeysAsideAndGivesTheRest) {
    auto r = DecodeReceivedConfiguration(
        R"({"general": {"nrMaximRapoarteZNetrimise": -3, "intervalPastrareBonuriInDirector": -1},
            "echipament": {"baudRate": -9600, "numarLogic": -2}} , {"x": 1})");
    ASSERT_TRUE(r.ok()) << r.error().text();
    // The paths follow the order of the text, not that of the structure: general stands first
    // because the input has it first.
    EXPECT_EQ(r->negativeUnsignedKeys,
              (std::vector<std::string>{"general.nrMaximRapoarteZNetrimise",
                                        "general.intervalPastrareBonuriInDirector",
                                        "echipament.baudRate"}));
    // The refused number is not converted, so the field keeps its zero and no wrapped value gets
    // through.
    EXPECT_EQ(r->config.General->NrMaximRapoarteZNetrimise, 0u);
    EXPECT_EQ(r->config.Echipament->BaudRate, 0u);
    // A signed key takes its negative number; range and type checks stay decoding errors.
    EXPECT_EQ(r->config.Echipament->NumarLogic, -2);
    // The remainder starts right after the closing brace, leading blank included, and is handed
    // back undecoded, so the caller decides what may follow.
    EXPECT_EQ(r->rest, " , {\"x\": 1}");
    EXPECT_FALSE(DecodeReceivedConfiguration(R"({"echipament": {"baudRate": 1.5}})").ok());
    EXPECT_FALSE(DecodeReceivedConfiguration(R"({"echipament": {"baudRate": "-1"}})").ok());
    // The JSON here has a port but no baud rate, which decodes to 0. A negative baud rate must
    // therefore be reported in the same words as a zero one.
    EXPECT_EQ(NegativeUnsignedKeyError("echipament.baudRate").text(),
              DecodeConfiguration(R"({"echipament": {"port": "COM1", "numarLogic": 1}})")
                  ->ValidateConfig()
                  .error()
                  .text());
}

TEST_F(ConfigFile, LoadGivesTheOpenErrorUnchanged) {
    auto r = LoadConfiguration("nu-exista.json");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "open nu-exista.json: no such file or directory");
}

TEST_F(ConfigFile, NoDecodeErrorCarriesAPassword) {
    // The first four break the syntax inside or next to the value: a raw newline, an early end, a
    // second string and missing quotes. The last is sound JSON of the wrong type, where quoting
    // the number would give the password away.
    const char *broken[] = {
        "{\"echipament\": {\"parolaOperator\": \"Zq7Wx\n\"}}",
        "{\"rulare\": {\"ftpParola\": \"Zq7Wx",
        "{\"rulare\": {\"httpParola\": \"Zq7Wx\" \"x\"}}",
        "{\"rulare\": {\"httpParola\": Zq7Wx}}",
        "{\"echipament\": {\"parolaOperator\": 7777}}",
    };
    for (const char *text : broken) {
        auto r = DecodeConfiguration(text);
        ASSERT_FALSE(r.ok()) << text;
        // Both values are searched for in every error, whichever of them the text held.
        EXPECT_EQ(r.error().text().find("Zq7Wx"), std::string::npos) << r.error().text();
        EXPECT_EQ(r.error().text().find("7777"), std::string::npos) << r.error().text();
    }
}

TEST(PaymentMethods, DefaultListAndNameCheck) {
    auto list = generareModalitatiPlataDefault();
    // Must stop the test on a wrong size, as the lines below index into the list.
    ASSERT_EQ(list.size(), 9u);
    EXPECT_EQ(list.front(), (ModalitatiDePlata{"NUMERAR", 0}));
    EXPECT_EQ(list.back(), (ModalitatiDePlata{"ALTE_METODE", 8}));
    // Positions run from 0 to 8 and match the index in the list.
    for (size_t i = 0; i < list.size(); ++i)
        EXPECT_EQ(list[i]->Pozitie, static_cast<int64_t>(i));
    // Each call makes new entries.
    list[0]->Modalitate = "X";
    EXPECT_EQ(generareModalitatiPlataDefault()[0]->Modalitate, "NUMERAR");

    // Case is ignored but blanks are not trimmed: "card" passes and " CARD" does not.
    EXPECT_TRUE(esteModalitateDePlataValida("card"));
    EXPECT_TRUE(esteModalitateDePlataValida("Tichete_Masa"));
    EXPECT_FALSE(esteModalitateDePlataValida(" CARD"));
    EXPECT_FALSE(esteModalitateDePlataValida(""));
    EXPECT_FALSE(esteModalitateDePlataValida("   "));
    EXPECT_FALSE(esteModalitateDePlataValida("CEC"));
}

} // namespace
} // namespace morvane
