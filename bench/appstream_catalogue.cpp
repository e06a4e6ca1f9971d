/*
 * Generates AppStream XML from a seed and writes it as one gzip stream, with empty icon files if a
 * directory is given. WriteCatalogue walks the component numbers in order, asks a single Writer
 * for the XML of an app or an add-on, and passes each piece to zlib before asking for the next, so
 * the whole catalogue is never held in memory. The pieces share one random generator, so a
 * component's text depends on the seed and on what was drawn before it; adding, dropping or
 * reordering a draw changes what follows. Strings go into the markup without escaping, so the
 * tables below must hold text that is already valid XML.
 */
#include "bench/appstream_catalogue.h"

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string_view>
#include <vector>

namespace bench {

// An app takes its categories from here by its number rather than by a random draw, so the spread
// over categories is the same for every seed.
const char* const kBenchCategories[] = {"AudioVideo", "Development", "Education", "Game", "Graphics",
                                        "Network",    "Office",      "Science",   "System", "Utility"};
// Must equal the number of entries above. Users of the header see an array of unknown size and
// cannot count it, and the count serves as the modulus for indexing, so a larger value would read
// past the end.
const int kBenchCategoryCount = 10;

namespace {

// Order and length both matter. App takes the first 6 to 26 entries for names, summaries and
// descriptions, and steps through the table for keywords and captions up to index 28, so at least
// 29 entries are needed. "de" at index 5 is within the first six, which gives every project-shaped
// app German texts, the language the index benchmark asks for.
constexpr const char* kLanguages[] = {"ar", "bg", "ca", "cs", "da", "de", "el", "en_GB", "eo", "es",
                                      "et", "eu", "fa", "fi", "fr", "gl", "he", "hr",    "hu", "id",
                                      "it", "ja", "ko", "nl", "pl", "pt", "pt_BR", "ro", "ru", "sk",
                                      "sl", "sr", "sv", "tr", "uk", "zh_CN", "zh_TW"};

// Used in full for every translated text, so each entry added here adds a copy of each name,
// summary, description and caption.
constexpr const char* kTranslatedLanguages[] = {"ar", "cs", "de", "es", "fr", "it",
                                                "ja", "nl", "pl", "pt_BR", "ru", "zh_CN"};

// The ampersand is stored as an entity because words are pasted into the XML as they are; a bare
// one would make the document malformed. Changing the number of entries changes the text produced
// for a given seed.
constexpr const char* kWords[] = {
    "simple",  "fast",     "editor",   "image",   "music",    "player",  "network", "secure",  "private",
    "modern",  "library",  "project",  "files",   "sync",     "cloud",   "notes",   "drawing", "video",
    "audio",   "record",   "stream",   "manage",  "organize", "search",  "browse",  "convert", "backup",
    "design",  "layout",   "terminal", "code",    "build",    "debug",   "chat",    "mail",    "calendar",
    "weather", "maps",     "photos",   "camera",  "scanner",  "printer", "games",   "puzzle",  "strategy",
    "open",    "free",     "light",    "powerful", "friendly", "support", "plugins", "themes",  "dark",
    "mode",    "keyboard", "shortcuts", "export", "import",   "formats", "&amp;",   "tools",   "native"};

// Four draws are made from this table for an app, each independent of the others, so one id can
// occur twice in a rating.
constexpr const char* kRatings[] = {"violence-cartoon", "violence-fantasy", "drugs-alcohol", "language-profanity",
                                    "social-chat",      "social-info",      "money-purchasing", "sex-themes"};
constexpr const char* kLevels[] = {"none", "mild", "moderate", "intense"};

// Builds components as strings, and the only state that changes between calls is the random
// generator. App(5) called on a new Writer therefore differs from App(5) called after five others,
// and output can be repeated only by making the same calls in the same order.
class Writer {
 public:
  // The scale multiplies word counts, so 1 leaves them as drawn. With 0 or less, Words adds
  // nothing and the paragraphs hold just their full stop.
  Writer(std::uint32_t seed, int text_scale) : rng_(seed), text_scale_(text_scale) {}

  // Draws with replacement, one draw per word, so words may repeat. A count of 0 or less returns
  // an empty string and leaves the generator where it was.
  std::string Words(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += ' ';
      out += kWords[Pick(std::size(kWords))];
    }
    return out;
  }
  // The distribution includes both ends, hence n - 1 for an index into n entries. n must be at
  // least 1, because 0 - 1 wraps round to the largest size_t.
  std::size_t Pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  // Both ends can be returned, and lo must not exceed hi. The C++ standard fixes the numbers of
  // mt19937 but not how this distribution maps them, so one seed may give different catalogues
  // with different standard libraries.
  int Between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // The words of a description paragraph or list item: `lo` to `hi`, scaled.
  std::string TextWords(int lo, int hi) { return Words(Between(lo, hi) * text_scale_); }

  std::string Description(int paragraphs, int items) {
    std::string d;
    for (int p = 0; p < paragraphs; ++p) d += "<p>" + TextWords(20, 40) + ".</p>\n      ";
    // With no items the list element is left out altogether, rather than written empty.
    if (items > 0) {
      d += "<ul>";
      for (int i = 0; i < items; ++i) d += "<li>" + TextWords(3, 8) + "</li>";
      d += "</ul>";
    }
    return d;
  }

  // A description of one element translated paragraph by paragraph: each
  // paragraph and list item followed by its translations.
  std::string ParagraphDescription(int paragraphs, int items) {
    // Each paragraph and item is written 13 times, once plain and once per language. Three
    // paragraphs and four items thus give 39 p elements and 52 li elements, all in one
    // description. The copies are drawn independently, so a translation differs from its source in
    // words and in length.
    std::string d;
    for (int p = 0; p < paragraphs; ++p) {
      d += "<p>" + TextWords(20, 40) + ".</p>\n      ";
      for (const char* lang : kTranslatedLanguages) {
        d += std::string("<p xml:lang=\"") + lang + "\">" + TextWords(20, 40) + ".</p>\n      ";
      }
    }
    if (items > 0) {
      d += "<ul>\n        ";
      for (int i = 0; i < items; ++i) {
        d += "<li>" + TextWords(3, 8) + "</li>\n        ";
        for (const char* lang : kTranslatedLanguages) {
          d += std::string("<li xml:lang=\"") + lang + "\">" + TextWords(3, 8) + "</li>\n        ";
        }
      }
      d += "</ul>";
    }
    return d;
  }

  // The descriptions of a translated component: an untranslated element and
  // one per language, or one element translated paragraph by paragraph.
  std::string TranslatedDescriptions(int paragraphs, int items, bool per_paragraph) {
    // Both branches carry the same number of paragraphs and items per language and differ in
    // nesting: one description element here, or 13 below, the plain one and one for each of the 12
    // languages.
    if (per_paragraph) return "    <description>\n      " + ParagraphDescription(paragraphs, items) + "\n    </description>\n";
    std::string x = "    <description>\n      " + Description(paragraphs, items) + "\n    </description>\n";
    for (const char* lang : kTranslatedLanguages) {
      x += std::string("    <description xml:lang=\"") + lang + "\">\n      " + Description(paragraphs, items) +
           "\n    </description>\n";
    }
    return x;
  }

  // The note of the r-th release, newest first; only the newest one is
  // translated, as notes of older releases seldom are.
  std::string ReleaseNote(int r, bool per_paragraph) {
    // Without per_paragraph even the newest note is left untranslated, so of the two translated
    // shapes only one has translated notes.
    return per_paragraph && r == 0 ? ParagraphDescription(1, 0) : Description(1, 0);
  }

  // The developer, licence, links and icons of app i.
  static std::string DeveloperLinksAndIcons(int i, const std::string& id) {
    // Developer names repeat every 300 numbers, so apps 5 and 305 share one. Nothing in this
    // function is random, which is why it can be static and can change without shifting the texts
    // drawn after it.
    std::string x = "    <developer id=\"org.bench\"><name>Bench Developers " + std::to_string(i % 300) +
                    "</name></developer>\n    <project_license>GPL-3.0-or-later</project_license>\n";
    for (const char* type : {"homepage", "bugtracker", "help", "donation", "translate", "vcs-browser"}) {
      x += std::string("    <url type=\"") + type + "\">https://example.org/" + id + "/" + type + "</url>\n";
    }
    // Sizes and file name must agree with WriteIcons, which creates <id>.png under 64x64 and
    // 128x128; otherwise the catalogue would name cached icons that are not on disk.
    for (const char* size : {"64", "128"}) {
      x += std::string("    <icon type=\"cached\" height=\"") + size + "\" width=\"" + size + "\">" + id +
           ".png</icon>\n";
    }
    return x + "    <icon type=\"remote\" height=\"128\" width=\"128\">https://dl.flathub.org/media/" + id +
           "/icons/128x128/" + id + ".png</icon>\n";
  }

  std::string ContentRating() {
    std::string x = "    <content_rating type=\"oars-1.1\">\n";
    // The id and the level of each attribute are drawn separately, so each rating takes eight
    // draws.
    for (int c = 0; c < 4; ++c) {
      x += std::string("      <content_attribute id=\"") + kRatings[Pick(std::size(kRatings))] + "\">" +
           kLevels[Pick(std::size(kLevels))] + "</content_attribute>\n";
    }
    return x + "    </content_rating>\n";
  }

  // Writes one app of the project shape, whose size varies with the random numbers of languages,
  // screenshots and releases.
  std::string App(int i) {
    const std::string id = "org.bench.App" + std::to_string(i);
    std::string x;
    // Only a starting capacity, to spare repeated growth while appending; longer components still
    // fit, as the string grows when needed.
    x.reserve(24000);
    x += "  <component type=\"desktop-application\">\n    <id>" + id + "</id>\n";
    const std::string name = "App " + Words(2);
    x += "    <name>" + name + "</name>\n";
    // Drawn once and used by the three loops below, so an app has its name, summary and
    // description in the same languages. A draw of 8 takes the first eight entries, "ar" to
    // "en_GB".
    const int translated = Between(6, 26);
    for (int l = 0; l < translated; ++l) {
      x += std::string("    <name xml:lang=\"") + kLanguages[l] + "\">" + name + " " + kLanguages[l] + "</name>\n";
    }
    const std::string summary = Words(Between(4, 8));
    x += "    <summary>" + summary + "</summary>\n";
    for (int l = 0; l < translated; ++l) {
      x += std::string("    <summary xml:lang=\"") + kLanguages[l] + "\">" + Words(Between(4, 8)) + "</summary>\n";
    }
    // The untranslated description is longer than its translations: three paragraphs and four
    // items against two and three.
    x += "    <description>\n      " + Description(3, 4) + "\n    </description>\n";
    for (int l = 0; l < translated; ++l) {
      x += std::string("    <description xml:lang=\"") + kLanguages[l] + "\">\n      " + Description(2, 3) +
           "\n    </description>\n";
    }
    x += DeveloperLinksAndIcons(i, id);
    x += "    <categories>";
    const int cats = Between(1, 3);
    for (int c = 0; c < cats; ++c) {
      // Steps of 3 from the app's number never meet within three categories, so an app does not
      // name one twice. App 8 with three categories gets entries 8, 11 % 10 = 1 and 14 % 10 = 4:
      // System, Development and Graphics.
      x += std::string("<category>") + kBenchCategories[(i + c * 3) % kBenchCategoryCount] + "</category>";
    }
    x += "</categories>\n    <keywords>";
    // The limit is drawn afresh before every pass, so the list ends with three to eight keywords
    // and each check advances the generator as well.
    for (int k = 0; k < Between(3, 8); ++k) x += "<keyword>" + Words(1) + "</keyword>";
    for (int l = 0; l < 6; ++l) {
      // Picks indexes 0, 5, 10 up to 25 whatever the app's number of languages, so keywords may
      // exist in a language its name lacks.
      x += std::string("<keyword xml:lang=\"") + kLanguages[l * 5] + "\">" + Words(1) + "</keyword>";
    }
    x += "</keywords>\n    <screenshots>\n";
    const int shots = Between(2, 5);
    for (int s = 0; s < shots; ++s) {
      x += std::string("      <screenshot") + (s == 0 ? " type=\"default\"" : "") + ">\n";
      x += "        <caption>" + Words(4) + "</caption>\n";
      for (int l = 0; l < 8; ++l) {
        // Picks indexes 0, 4, 8 up to 28, the highest index used in the language table.
        x += std::string("        <caption xml:lang=\"") + kLanguages[l * 4] + "\">" + Words(4) + "</caption>\n";
      }
      const std::string base = "https://dl.flathub.org/media/" + id + "/screenshots/" + std::to_string(s);
      x += "        <image type=\"source\" width=\"1920\" height=\"1080\">" + base + ".png</image>\n";
      // Each string closes the width value and opens the height, so pasting it between the quotes
      // below yields width="624" height="351". The sizes of one screenshot share a single
      // thumbnail address.
      for (const char* dims : {"624\" height=\"351", "112\" height=\"63", "224\" height=\"126",
                               "752\" height=\"423", "1248\" height=\"702"}) {
        x += std::string("        <image type=\"thumbnail\" width=\"") + dims + "\">" + base + "-thumb.png</image>\n";
      }
      x += "      </screenshot>\n";
    }
    x += "    </screenshots>\n    <releases>\n";
    const int releases = Between(3, 15);
    for (int r = 0; r < releases; ++r) {
      // Releases run from newest to oldest. With 12 of them the versions go 12.0, 11.1, 10.2 and
      // so on to 1.1, and each timestamp lies 2592000 seconds, or 30 days, before the previous
      // one. A draw of 0 items leaves a note without a list.
      x += "      <release version=\"" + std::to_string(releases - r) + "." + std::to_string(r % 10) +
           "\" timestamp=\"" + std::to_string(1700000000 - r * 2592000) + "\">\n        <description>" +
           Description(1, Between(0, 4)) + "</description>\n      </release>\n";
    }
    x += "    </releases>\n" + ContentRating();
    x += "    <launchable type=\"desktop-id\">" + id + ".desktop</launchable>\n";
    x += "    <provides><binary>" + id + "</binary></provides>\n";
    x += "    <bundle type=\"flatpak\" runtime=\"org.freedesktop.Platform/x86_64/24.08\" "
         "sdk=\"org.freedesktop.Sdk/x86_64/24.08\">app/" + id + "/x86_64/stable</bundle>\n";
    x += "    <translation type=\"gettext\">" + id + "</translation>\n";
    x += "    <custom>\n      <value key=\"flathub::manifest\">https://github.com/flathub/" + id + "</value>\n";
    // Apps whose number divides by 3 carry the verification values; the others have only the
    // manifest, so readers meet both cases.
    if (i % 3 == 0) {
      x += "      <value key=\"flathub::verification::verified\">true</value>\n"
           "      <value key=\"flathub::verification::method\">login_provider</value>\n"
           "      <value key=\"flathub::verification::login_provider\">github</value>\n"
           "      <value key=\"flathub::verification::login_name\">bench" + std::to_string(i) + "</value>\n";
    }
    x += "    </custom>\n  </component>\n";
    return x;
  }

  // Every text in kTranslatedLanguages as well as untranslated.
  std::string TranslatedApp(int i, bool per_paragraph) {
    // Counts of languages, screenshots and releases are fixed here, unlike in App, so components
    // differ mainly in their words. per_paragraph changes only the description and the newest
    // release's note.
    const std::string id = "org.bench.App" + std::to_string(i);
    std::string x;
    x.reserve(32000);
    x += "  <component type=\"desktop-application\">\n    <id>" + id + "</id>\n";
    const std::string name = "App " + Words(2);
    x += "    <name>" + name + "</name>\n";
    for (const char* lang : kTranslatedLanguages) {
      x += std::string("    <name xml:lang=\"") + lang + "\">" + name + " " + lang + "</name>\n";
    }
    x += "    <summary>" + Words(Between(5, 9)) + "</summary>\n";
    for (const char* lang : kTranslatedLanguages) {
      x += std::string("    <summary xml:lang=\"") + lang + "\">" + Words(Between(5, 9)) + "</summary>\n";
    }
    x += TranslatedDescriptions(3, 4, per_paragraph);
    x += DeveloperLinksAndIcons(i, id);
    x += "    <categories>";
    for (int c = 0; c < Between(1, 3); ++c) {
      x += std::string("<category>") + kBenchCategories[(i + c * 3) % kBenchCategoryCount] + "</category>";
    }
    x += "</categories>\n    <keywords>";
    for (int k = 0; k < 6; ++k) x += "<keyword>" + Words(1) + "</keyword>";
    x += "</keywords>\n    <screenshots>\n";
    for (int s = 0; s < 3; ++s) {
      x += std::string("      <screenshot") + (s == 0 ? " type=\"default\"" : "") + ">\n";
      x += "        <caption>" + Words(6) + "</caption>\n";
      for (const char* lang : kTranslatedLanguages) {
        x += std::string("        <caption xml:lang=\"") + lang + "\">" + Words(6) + "</caption>\n";
      }
      const std::string base = "https://dl.flathub.org/media/" + id + "/screenshots/" + std::to_string(s);
      x += "        <image type=\"source\" width=\"1920\" height=\"1080\">" + base + ".png</image>\n";
      for (const char* dims : {"624\" height=\"351", "112\" height=\"63", "752\" height=\"423",
                               "1248\" height=\"702"}) {
        x += std::string("        <image type=\"thumbnail\" width=\"") + dims + "\">" + base + "-thumb.png</image>\n";
      }
      x += "      </screenshot>\n";
    }
    x += "    </screenshots>\n    <releases>\n";
    for (int r = 0; r < 8; ++r) {
      // Gives versions 8.0, 7.1 and so on down to 1.7, with the newest first as ReleaseNote
      // expects.
      x += "      <release version=\"" + std::to_string(8 - r) + "." + std::to_string(r) + "\" timestamp=\"" +
           std::to_string(1700000000 - r * 2592000) + "\">\n        <description>" + ReleaseNote(r, per_paragraph) +
           "</description>\n      </release>\n";
    }
    x += "    </releases>\n" + ContentRating();
    x += "    <launchable type=\"desktop-id\">" + id + ".desktop</launchable>\n";
    x += "    <bundle type=\"flatpak\" runtime=\"org.freedesktop.Platform/x86_64/24.08\" "
         "sdk=\"org.freedesktop.Sdk/x86_64/24.08\">app/" + id + "/x86_64/stable</bundle>\n";
    x += "  </component>\n";
    return x;
  }

  // The parent's id is rebuilt from its number, so the caller must pass the number of an app that
  // is really written, or the extends element points at nothing.
  std::string TranslatedAddon(int parent, int k, bool per_paragraph) {
    const std::string parent_id = "org.bench.App" + std::to_string(parent);
    const std::string id = parent_id + ".Plugin" + std::to_string(k);
    std::string x = "  <component type=\"addon\">\n    <id>" + id + "</id>\n    <extends>" + parent_id +
                    "</extends>\n    <name>Plugin " + std::to_string(k) + "</name>\n";
    for (const char* lang : kTranslatedLanguages) {
      x += std::string("    <name xml:lang=\"") + lang + "\">Plugin " + std::to_string(k) + " " + lang + "</name>\n";
    }
    x += "    <summary>" + Words(6) + "</summary>\n";
    for (const char* lang : kTranslatedLanguages) {
      x += std::string("    <summary xml:lang=\"") + lang + "\">" + Words(6) + "</summary>\n";
    }
    x += TranslatedDescriptions(1, 2, per_paragraph);
    x += "    <project_license>MIT</project_license>\n    <releases>\n";
    for (int r = 0; r < 8; ++r) {
      x += "      <release version=\"1." + std::to_string(r) + "\" timestamp=\"" +
           std::to_string(1700000000 - r * 2592000) + "\">\n        <description>" + ReleaseNote(r, per_paragraph) +
           "</description>\n      </release>\n";
    }
    // Add-ons are bundled under a runtime/ ref, where apps use app/.
    x += "    </releases>\n    <bundle type=\"flatpak\">runtime/" + id + "/x86_64/stable</bundle>\n  </component>\n";
    return x;
  }

  // The short add-on of the project shape, with neither translations nor releases. Its summary is
  // the only random part and takes five draws.
  std::string Addon(int parent, int k) {
    const std::string parent_id = "org.bench.App" + std::to_string(parent);
    const std::string id = parent_id + ".Plugin" + std::to_string(k);
    return "  <component type=\"addon\">\n    <id>" + id + "</id>\n    <extends>" + parent_id +
           "</extends>\n    <name>Plugin " + std::to_string(k) + "</name>\n    <summary>" + Words(5) +
           "</summary>\n    <project_license>MIT</project_license>\n    <bundle type=\"flatpak\">runtime/" + id +
           "/x86_64/stable</bundle>\n  </component>\n";
  }

 private:
  std::mt19937 rng_;
  // Applied in TextWords alone, so names, summaries, captions and keywords keep their length at
  // every scale.
  int text_scale_;
};

// Creates icons for every number below `components`, including those WriteCatalogue gives to
// add-ons, so some files belong to no app. Stops at the first failure and leaves what it has
// already made.
bool WriteIcons(const std::string& icon_dir, int components) {
  for (const char* size : {"64x64", "128x128"}) {
    const std::filesystem::path dir = std::filesystem::path(icon_dir) / size;
    std::error_code ec;
    // A directory that already exists is not an error, so a catalogue can be generated again in
    // the same place.
    std::filesystem::create_directories(dir, ec);
    if (ec) return false;
    for (int i = 0; i < components; ++i) {
      // Opening is enough to create the file, and it empties one left from an earlier run. Each
      // stream closes at the end of its pass, so one icon is open at a time.
      std::ofstream icon(dir / ("org.bench.App" + std::to_string(i) + ".png"));
      if (!icon) return false;
    }
  }
  return true;
}

}  // namespace

// The match is exact, so "Project" gives nullopt; callers decide whether that is a usage error.
std::optional<CatalogueShape> ShapeNamed(const std::string& name) {
  if (name == "project") return CatalogueShape::kProject;
  if (name == "translated") return CatalogueShape::kTranslated;
  if (name == "paragraphs") return CatalogueShape::kParagraphs;
  return std::nullopt;
}

bool WriteCatalogue(const std::string& path, int components, std::uint32_t seed, CatalogueStats* stats,
                    const std::string& icon_dir, CatalogueShape shape, int text_scale) {
  // Icons come first, so a failure here leaves the catalogue file untouched. This return and the
  // next one leave `stats` unchanged.
  if (!icon_dir.empty() && !WriteIcons(icon_dir, components)) return false;
  gzFile out = gzopen(path.c_str(), "wb6");
  if (out == nullptr) return false;
  Writer w(seed, text_scale);
  CatalogueStats s;
  // Counts the text before compression. gzwrite returns the number of uncompressed bytes it took,
  // or 0 on error, so anything but the full size counts as a failure.
  auto put = [&](const std::string& text) {
    s.xml_bytes += text.size();
    return gzwrite(out, text.data(), static_cast<unsigned>(text.size())) == static_cast<int>(text.size());
  };
  bool ok = put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<components version=\"0.8\" origin=\"flathub\">\n");
  const bool per_paragraph = shape == CatalogueShape::kParagraphs;
  const bool translated = shape == CatalogueShape::kTranslated || per_paragraph;
  // Project shape: every tenth component starts two add-ons of the app before
  // it. Translated shapes: every fifth component is an add-on of the app before it.
  const int addon_every = translated ? 5 : 10;
  for (int i = 0; ok && i < components; ++i) {
    // In the project shape, i = 9 writes two add-ons of App8, and the extra step below also uses
    // up 10, so App9 and App10 do not exist and the total still equals `components`. In the
    // translated shapes, i = 4 becomes one add-on of App3. The bound i + 2 keeps the pair within
    // the total; near the end an app is written instead.
    if (i % addon_every == addon_every - 1 && i + 2 < components) {
      if (translated) {
        ok = put(w.TranslatedAddon(i - 1, 1, per_paragraph));
        s.components += 1;
        continue;
      }
      ok = put(w.Addon(i - 1, 1)) && put(w.Addon(i - 1, 2));
      s.components += 2;
      i += 1;
      continue;
    }
    ok = put(translated ? w.TranslatedApp(i, per_paragraph) : w.App(i));
    s.components += 1;
  }
  // Skipped after a failed write, so a broken catalogue is not closed as if it were complete.
  ok = ok && put("</components>\n");
  // Runs even after a failure, to release the stream. It also writes out what zlib still holds, so
  // a full disk may show only here, and the size below is right only once this is done.
  if (gzclose(out) != Z_OK) ok = false;
  // If the file cannot be opened again, gzip_bytes stays 0 and the result is not affected.
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fseek(f, 0, SEEK_END);
    s.gzip_bytes = static_cast<std::uint64_t>(std::ftell(f));
    std::fclose(f);
  }
  // Filled in even when writing failed, and then counts what was attempted. A null pointer means
  // the caller does not want the numbers.
  if (stats != nullptr) *stats = s;
  return ok;
}

}  // namespace bench
