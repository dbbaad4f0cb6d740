// The per-locale chat strings: which code picks which record.

#include "agent/chat_strings/chat_strings.h"

#include <gtest/gtest.h>

#include <string>

namespace tvl::agent::chat_strings {
namespace {

// Codes are compared whole and with their case. A bare pt, an upper-case PT-BR or zh-TW gets
// English, not the nearest relative.
TEST(ChatStringsTest, CodesSelectTheirRecordExactlyElseEnglish) {
  struct Case {
    std::string code;
    std::string_view cancelled;
  } cases[] = {
      {"zh-CN", "已取消"},     {"en", "Cancelled"},   {"ja", "キャンセルされました"}, {"ko", "취소됨"},
      {"de", "Abgebrochen"},   {"fr", "Annulé"},      {"es", "Cancelado"},             {"pt-BR", "Cancelado"},
      {"ru", "Отменено"},      {"it", "Annullato"},   {"pt", "Cancelled"},             {"PT-BR", "Cancelled"},
      {"zh-TW", "Cancelled"},  {"zh", "Cancelled"},   {"", "Cancelled"},
  };
  // Spanish and Brazilian Portuguese share the word Cancelado, so this loop cannot tell their
  // records apart; the check after it uses a string that does.
  for (const auto& c : cases) EXPECT_EQ(for_locale(c.code).cancelled, c.cancelled) << c.code;
  // pt-BR is its own record, not Spanish.
  EXPECT_EQ(for_locale("pt-BR").awaiting_answer, "O agente aguarda sua resposta.");
}

// The strings are compared byte for byte, so a change of punctuation or spacing fails here.
TEST(ChatStringsTest, RecordsKeepTheirTypography) {
  const auto& zh = for_locale("zh-CN");
  EXPECT_EQ(zh.reply_incomplete, "本轮回复未完成：已取消");
  EXPECT_EQ(zh.restart_notice, "应用已重启。请先检查文件事务恢复结果，再继续。");
  EXPECT_EQ(zh.task_completed, "Agent 任务已完成。");
  EXPECT_EQ(for_locale("en").restart_notice,
            "The app restarted. Check the file transaction recovery results before continuing.");
  EXPECT_EQ(for_locale("fr").reply_incomplete, "Réponse incomplète : annulée");
  // The apostrophes are U+2019, written as escapes because in source they are easily mistaken for
  // the ASCII one, which would not match.
  EXPECT_EQ(for_locale("it").task_completed, "L\u2019agente ha completato l\u2019attività.");
  EXPECT_EQ(for_locale("ja").awaiting_approval, "エージェントが承認を待っています。");
  EXPECT_EQ(for_locale("de").task_completed, "Der Agent hat die Aufgabe abgeschlossen.");
}

}  // namespace
}  // namespace tvl::agent::chat_strings
