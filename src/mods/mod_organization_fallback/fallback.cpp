/*
 * Translates generic mod names and base category names through one constant table with a row per
 * language and a column per meaning. A locale code is first resolved to a row; a text is then
 * resolved to a column, and the answer is the cell where the two meet. Category names fall back to
 * the English row and the Other column, while display names return nothing when either the locale
 * or the text is not recognized. The functions share only the constant table, so they can be
 * called in any order.
 */
#include "mods/mod_organization_fallback/fallback.h"

#include "base/utf8/utf8.h"
#include "files/archive/archive.h"

namespace tvl::mod_organization_fallback {

// Each row must list its names in the order of the Column enum, because a column number found in
// one row is used directly as the index into another. The English row has to stay at index 0,
// which vocabulary_or_english returns as its default.
const std::array<Row, 14> VOCABULARY = {{
    {"en", {"Visuals", "Localization", "Gameplay", "Audio", "Framework", "Other", "Texture Pack",
            "Character Replacement", "Sound Overhaul", "Performance Fix", "UI Overhaul", "Weapon Pack"}},
    {"zh-Hans", {"视觉增强", "本地化", "玩法", "音频", "框架", "其他", "材质包", "角色替换", "音效重制", "性能修复",
                 "界面重制", "武器包"}},
    {"zh-Hant", {"視覺增強", "在地化", "玩法", "音效", "框架", "其他", "材質包", "角色替換", "音效重製", "效能修正",
                 "介面重製", "武器包"}},
    {"ja", {"ビジュアル", "ローカライズ", "ゲームプレイ", "サウンド", "フレームワーク", "その他", "テクスチャパック",
            "キャラクター差し替え", "サウンド刷新", "パフォーマンス修正", "UI刷新", "武器パック"}},
    {"ko", {"그래픽", "현지화", "게임플레이", "오디오", "프레임워크", "기타", "텍스처 팩", "캐릭터 교체", "음향 개편",
            "성능 수정", "UI 개편", "무기 팩"}},
    {"fr", {"Graphismes", "Localisation", "Jouabilité", "Audio", "Framework", "Autres", "Pack de textures",
            "Remplacement de personnage", "Refonte audio", "Correctif de performances",
            "Refonte de l\u2019interface", "Pack d\u2019armes"}},
    {"de", {"Grafik", "Lokalisierung", "Spielmechanik", "Audio", "Framework", "Sonstiges", "Texturpaket",
            "Figurenersatz", "Audioüberarbeitung", "Leistungskorrektur", "UI-Überarbeitung", "Waffenpaket"}},
    {"es", {"Gráficos", "Localización", "Jugabilidad", "Audio", "Framework", "Otros", "Paquete de texturas",
            "Reemplazo de personaje", "Revisión de sonido", "Corrección de rendimiento", "Rediseño de interfaz",
            "Paquete de armas"}},
    {"pt", {"Gráficos", "Localização", "Jogabilidade", "Áudio", "Framework", "Outros", "Pacote de texturas",
            "Substituição de personagem", "Reformulação de áudio", "Correção de desempenho",
            "Reformulação de interface", "Pacote de armas"}},
    {"it", {"Grafica", "Localizzazione", "Giocabilità", "Audio", "Framework", "Altro", "Pacchetto texture",
            "Sostituzione personaggio", "Revisione audio", "Correzione prestazioni", "Revisione interfaccia",
            "Pacchetto armi"}},
    {"ru", {"Графика", "Локализация", "Игровой процесс", "Звук", "Фреймворк", "Прочее", "Пакет текстур",
            "Замена персонажа", "Переработка звука", "Исправление производительности", "Переработка интерфейса",
            "Набор оружия"}},
    {"pl", {"Grafika", "Lokalizacja", "Rozgrywka", "Dźwięk", "Framework", "Inne", "Pakiet tekstur",
            "Zamiana postaci", "Przebudowa dźwięku", "Poprawka wydajności", "Przebudowa interfejsu",
            "Pakiet broni"}},
    {"uk", {"Графіка", "Локалізація", "Ігровий процес", "Звук", "Фреймворк", "Інше", "Пакет текстур",
            "Заміна персонажа", "Переробка звуку", "Виправлення продуктивності", "Переробка інтерфейсу",
            "Набір зброї"}},
    {"tr", {"Grafikler", "Yerelleştirme", "Oynanış", "Ses", "Altyapı", "Diğer", "Doku paketi",
            "Karakter değişimi", "Ses yenilemesi", "Performans düzeltmesi", "Arayüz yenilemesi",
            "Silah paketi"}},
}};

const Row* vocabulary(std::string_view locale) {
  // Without a dash, `dash` is npos and substr takes the whole string; "pt-BR" is cut to "pt",
  // which is how regional codes reach their language row.
  const auto dash = locale.find('-');
  const std::string_view primary = locale.substr(0, dash);
  std::string code(primary);
  if (primary.size() == 2 && utf8::ascii_iequals(primary, "zh")) {
    bool hant = false, hans = false, region_hant = false;
    if (dash != std::string_view::npos) {
      std::string_view rest = locale.substr(dash + 1);
      while (true) {
        const auto next = rest.find('-');
        const std::string sub = utf8::ascii_lower(rest.substr(0, next));
        if (sub == "hant") hant = true;
        if (sub == "hans") hans = true;
        if (sub == "tw" || sub == "hk" || sub == "mo") region_hant = true;
        if (next == std::string_view::npos) break;
        rest = rest.substr(next + 1);
      }
    }
    // An explicit script outranks the region wherever it stands: "zh-TW" gives zh-Hant, but
    // "zh-Hans-HK" gives zh-Hans although its region alone would choose zh-Hant. Plain "zh" or an
    // unlisted region gives zh-Hans.
    code = hant ? "zh-Hant" : hans ? "zh-Hans" : region_hant ? "zh-Hant" : "zh-Hans";
  }
  if (code.empty()) return nullptr;
  for (const auto& row : VOCABULARY)
    if (utf8::ascii_iequals(row.locale, code)) return &row;
  return nullptr;
}

const Row& vocabulary_or_english(std::string_view locale) {
  const Row* row = vocabulary(locale);
  return row ? *row : VOCABULARY[0];
}

std::string tag_name(std::string_view english, std::string_view locale) {
  // Starting from Other makes it the result for unknown input; the comparisons are case-sensitive,
  // so "audio" ends there too.
  std::size_t column = kOther;
  if (english == "Visuals") column = kVisuals;
  else if (english == "Localization") column = kLocalization;
  else if (english == "Gameplay") column = kGameplay;
  else if (english == "Audio") column = kAudio;
  else if (english == "Framework") column = kFramework;
  return std::string(vocabulary_or_english(locale).names[column]);
}

std::optional<std::string> display_name(std::string_view name, std::string_view locale) {
  const Row* row = vocabulary(locale);
  if (!row) return std::nullopt;
  // Only the listed archive extensions are cut, so "Texture Pack v1.2" keeps its ".2" as part of
  // the name.
  std::string_view stem = name;
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos) {
    const std::string ext = utf8::ascii_lower(name.substr(dot + 1));
    if (ext == "7z" || ext == "jar" || ext == "rar" || ext == "pak" || ext == "zip") stem = name.substr(0, dot);
  }
  std::optional<std::string_view> prefix;
  std::string_view rest = stem;
  // Splitting at the last separator keeps everything before it verbatim: "A - B - UI Overhaul" has
  // the prefix "A - B" and only "UI Overhaul" is looked up.
  if (const auto sep = stem.rfind(" - "); sep != std::string_view::npos) {
    prefix = stem.substr(0, sep);
    rest = stem.substr(sep + 3);
  }
  std::string key(utf8::trim_white_space(rest));
  for (char& c : key)
    if (c == '-' || c == '_') c = ' ';
  key = archive::full_lowercase(key);
  // All languages are searched, not just the requested one, so a Japanese type name can be shown
  // in French. Starting at kTexturePack leaves out the base categories: a mod called "Gameplay"
  // gets no display name here. "武器包" stands in both Chinese rows, but in the same column, so the
  // first hit is as good as the second.
  for (const auto& candidate : VOCABULARY) {
    for (std::size_t column = kTexturePack; column <= kWeaponPack; ++column) {
      if (archive::full_lowercase(candidate.names[column]) != key) continue;
      std::string out;
      if (prefix) {
        out.append(*prefix);
        out.append(" - ");
      }
      // For "My Mod - UI_Overhaul.rar" in "fr", the key "ui overhaul" matches the English row at
      // kUiOverhaul, and the French cell of that column is appended after "My Mod - ".
      out.append(row->names[column]);
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace tvl::mod_organization_fallback
