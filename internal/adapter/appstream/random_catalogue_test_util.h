// Random AppStream components for comparing the catalogue index with the
// mapping of the whole component, in the two shapes catalogues come in.
#pragma once

#include <random>
#include <string>
#include <vector>

namespace appstream::testing {

enum class RandomShape {
  kVaried,      // few translations, chosen at random, some texts untranslated only
  kTranslated,  // every text in twelve languages, releases with notes, add-ons
  // descriptions and release notes translated paragraph by paragraph, some
  // beside whole translated description elements
  kPerParagraph,
};

// Builds the XML by string concatenation from one seeded generator. Within one build the same
// shape, seed and sequence of calls give the same text, but a second Components() call goes on
// from where rng_ stands and gives another. Adding or removing a draw shifts everything generated
// after it.
class RandomCatalogue {
 public:
  RandomCatalogue(RandomShape shape, unsigned seed) : shape_(shape), rng_(seed) {}

  // The <component> elements of `count` components; ids "org.r.App<i>", some
  // of them add-ons "org.r.App<i>.Ext" of the app before them.
  std::string Components(int count) {
    std::string out;
    // Components 4, 9, 14 and so on are add-ons. The one before an add-on is never an add-on
    // itself, so its parent is always an app of this catalogue.
    for (int i = 0; i < count; ++i) out += i % 5 == 4 ? Addon(i) : App(i);
    return out;
  }

  // The cached icon files the components name: "<size>/org.r.App<i>.png".
  std::vector<std::string> IconFiles(int count) const {
    std::vector<std::string> files;
    // Even numbers only, in step with the 64-pixel icon that App() writes without a draw. Nothing
    // is drawn here either, so calling this does not disturb the generator.
    for (int i = 0; i < count; i += 2) files.push_back("64x64/org.r.App" + std::to_string(i) + ".png");
    return files;
  }

 private:
  // The remainder lies in 0 to 99, so 0 never holds and 100 always does.
  bool Chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }
  // Both ends are included: Between(1, 3) adds 0, 1 or 2 to 1. hi must not be below lo; hi == lo -
  // 1 would divide by zero.
  int Between(int lo, int hi) { return lo + static_cast<int>(rng_() % static_cast<unsigned>(hi - lo + 1)); }
  template <typename T>
  const T& Pick(const std::vector<T>& items) {
    // The list must not be empty, as its size is the divisor.
    return items[rng_() % items.size()];
  }

  std::string Word() {
    // The words go into the XML unescaped, so each must already be well-formed character data.
    // They bring in references, outer and doubled spaces, a line break and multi-byte characters.
    static const std::vector<std::string> kWords = {"edit", "paint", "fast", "&amp;", "&lt;b&gt;", "café",
                                                    "  spaced  ", "line\nbreak", "\u2022", "x"};
    return Pick(kWords);
  }
  std::string Words(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i > 0 ? " " : "") + Word();
    return out;
  }

  // The languages a text is written in; "" is the untranslated text.
  std::vector<std::string> Languages() {
    static const std::vector<std::string> kTwelve = {"ar", "cs", "de",    "es", "fr",    "it",
                                                     "ja", "nl", "pl", "pt_BR", "ru", "zh_CN"};
    static const std::vector<std::string> kFew = {"de", "de_AT", "DE", "fr", "de-CH", "en_GB"};
    std::vector<std::string> langs;
    if (shape_ == RandomShape::kTranslated) {
      langs.push_back("");
      langs.insert(langs.end(), kTwelve.begin(), kTwelve.end());
      // The list has thirteen entries here, so the indexes 1 to 12 reach each translation.
      if (Chance(30)) std::swap(langs[0], langs[Between(1, 12)]);  // the untranslated text need not come first
      return langs;
    }
    if (Chance(80)) langs.push_back("");
    // Drawn with repetition from tags that differ only in case, region or separator, so one text
    // may come twice in a language. With no untranslated entry and a count of 0 the list is empty
    // and the element is missing altogether.
    for (int i = Between(0, 3); i > 0; --i) langs.push_back(Pick(kFew));
    if (Chance(50) && !langs.empty()) std::swap(langs.front(), langs.back());
    return langs;
  }

  static std::string Lang(const std::string& lang) { return lang.empty() ? "" : " xml:lang=\"" + lang + "\""; }

  std::string Texts(const std::string& element, int words) {
    std::string out;
    for (const std::string& lang : Languages()) {
      // The language is appended to the words, so "edit" in "de" reads "editde" and picking
      // another language's text shows in a comparison.
      out += "<" + element + Lang(lang) + ">" + Words(words) + lang + "</" + element + ">";
    }
    return out;
  }

  // A paragraph or list item; in the paragraph shape, inside an untranslated
  // description, followed by its translations (some missing, some first).
  std::string Unit(const std::string& tag, int words, bool translated) {
    std::string out;
    // One unit in ten lacks its untranslated text, leaving only translations or nothing. Outside
    // the paragraph form the test stops before Chance() and draws nothing.
    if (!translated || !Chance(10)) out += "<" + tag + ">" + Words(words) + "</" + tag + ">";
    if (!translated) return out;
    for (const char* lang : {"de", "de_AT", "DE", "fr", "pt_BR", "zh_CN"}) {
      if (Chance(50)) out += (Chance(30) ? "\n  " : "") + ("<" + tag + Lang(lang) + ">") + Words(words) + lang + "</" + tag + ">";
    }
    return out;
  }

  std::string Markup(bool translated = false) {
    std::string out;
    // The count is drawn once, in the initialiser, and then run down; drawing it in the condition
    // would change the bound on each pass.
    for (int p = Between(1, 3); p > 0; --p) out += Unit("p", Between(1, 6), translated);
    if (Chance(60)) {
      const std::string list = Chance(50) ? "ul" : "ol";
      out += "<" + list + ">";
      for (int i = Between(1, 4); i > 0; --i) out += Unit("li", Between(1, 3), translated);
      out += "</" + list + ">";
    }
    if (Chance(20)) out += "<p>a <em>b</em> <code>c</code></p>";
    return out;
  }

  std::string Descriptions() {
    std::string out;
    for (const std::string& lang : Languages()) {
      // Only the untranslated description gets translated paragraphs; those with a language of
      // their own are written whole.
      const bool per_paragraph = shape_ == RandomShape::kPerParagraph && lang.empty();
      out += "<description" + Lang(lang) + ">" + Markup(per_paragraph) + "</description>";
    }
    return out;
  }

  std::string App(int i) {
    const std::string id = "org.r.App" + std::to_string(i);
    // The suffix goes only into the id element; icons, links and the bundle keep the bare id.
    std::string x = "<component type=\"desktop-application\"><id>" + id + (Chance(20) ? ".desktop" : "") + "</id>";
    x += Texts("name", 2) + Texts("summary", 4) + Descriptions();
    // "Dev" stands before the drawn names, so an untranslated name may occur twice in one
    // developer.
    if (Chance(70)) x += "<developer><name>Dev</name>" + Texts("name", 1) + "</developer>";
    if (Chance(30)) x += Texts("developer_name", 1);
    if (Chance(50)) x += "<project_group>GNOME</project_group>";
    if (Chance(80)) x += "<project_license>GPL-3.0</project_license>";
    // "homepage" is listed twice, so a component can carry two links of the same type.
    for (const char* type : {"homepage", "bugtracker", "help", "donation", "vcs-browser", "homepage"}) {
      if (Chance(60)) x += std::string("<url type=\"") + type + "\">https://e.org/" + id + "/" + type + "</url>";
    }
    if (i % 2 == 0) x += "<icon type=\"cached\" width=\"64\" height=\"64\">" + id + ".png</icon>";
    if (Chance(50)) x += "<icon type=\"cached\" width=\"128\" height=\"128\">" + id + ".png</icon>";
    if (Chance(70)) x += "<icon type=\"remote\" width=\"128\" height=\"128\">https://e.org/" + id + ".png</icon>";
    if (Chance(20)) x += "<icon type=\"stock\">" + id + "</icon>";
    if (Chance(80)) x += "<categories><category>Game</category><category> Office </category></categories>";
    x += "<keywords>";
    for (int k = Between(0, 6); k > 0; --k) x += "<keyword" + Lang(Chance(50) ? "" : "de") + ">" + Word() + "</keyword>";
    x += "</keywords><screenshots>";
    for (int s = shape_ == RandomShape::kTranslated ? 3 : Between(0, 3); s > 0; --s) {
      x += "<screenshot>" + Texts("caption", 3);
      for (int img = Between(1, 5); img > 0; --img) {
        const bool source = Chance(30);
        // Widths are 0, 100, 200 or 300 for up to five images, so zero and equal widths come up
        // often and put the choice among thumbnails to the test.
        x += std::string("<image type=\"") + (source ? "source" : "thumbnail") + "\" width=\"" +
             std::to_string(Between(0, 3) * 100) + "\">https://e.org/shot" + std::to_string(img) + "</image>";
      }
      x += "</screenshot>";
    }
    x += "</screenshots><releases>";
    // r runs down, so versions and timestamps come newest first: with eight releases, version 8 at
    // 1600000008 down to version 1.
    for (int r = shape_ == RandomShape::kTranslated ? 8 : Between(0, 3); r > 0; --r) {
      x += "<release version=\"" + std::to_string(r) + "\" timestamp=\"" + std::to_string(1600000000 + r) + "\">";
      if (Chance(80)) x += Descriptions();
      x += "</release>";
    }
    x += "</releases>";
    if (Chance(70)) {
      x += "<content_rating type=\"oars-1.1\"><content_attribute id=\"violence-cartoon\">mild</content_attribute>"
           "<content_attribute id=\"social-chat\">intense</content_attribute></content_rating>";
    }
    if (Chance(30)) {
      // The key "other" lies outside the verification prefix, so a reader that filters by prefix
      // has something to drop.
      x += "<custom><value key=\"flathub::verification::verified\">true</value>"
           "<value key=\"flathub::verification::method\">website</value>"
           "<value key=\"flathub::verification::website\">e.org</value><value key=\"other\">x</value></custom>";
    }
    if (Chance(30)) x += "<translation type=\"gettext\">" + id + "</translation>";
    return x + "<bundle type=\"flatpak\">app/" + id + "/x86_64/stable</bundle></component>";
  }

  // i must be at least 1, because the parent is component i - 1.
  std::string Addon(int i) {
    const std::string parent = "org.r.App" + std::to_string(i - 1);
    std::string x = "<component type=\"addon\"><id>" + parent + ".Ext</id><extends>" + parent + "</extends>";
    x += Texts("name", 2) + Texts("summary", 3);
    if (shape_ == RandomShape::kTranslated) x += Descriptions();
    // The branch varies with the number: add-ons 4, 9 and 14 get 1, 0 and 2.
    return x + "<bundle type=\"flatpak\">runtime/" + parent + ".Ext/x86_64/" + std::to_string(i % 3) +
           "</bundle></component>";
  }

  RandomShape shape_;
  std::mt19937 rng_;
};

}  // namespace appstream::testing
