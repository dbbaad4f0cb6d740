/*
 * Keeps the fixed texts as one constant record per interface language and picks a record by locale
 * code. A lookup walks the table of code and record pairs and falls back to a separate English
 * record, so the caller gets a full set of texts for any code. Table and fallback have static
 * storage, so the returned reference and its string views stay valid for the whole run and need no
 * lock.
 */
#include "agent/chat_strings/chat_strings.h"

#include <utility>

namespace tvl::agent::chat_strings {
namespace {

// The French and Italian texts use the typographic apostrophe U+2019.
constexpr ChatStrings kEnglish{
    "Cancelled",
    "Reply incomplete: cancelled",
    "The app restarted. Check the file transaction recovery results before continuing.",
    "The Agent completed the task.",
    "The Agent is waiting for your answer.",
    "The Agent is waiting for your approval.",
};

// The braces fill ChatStrings by position, so the six texts must follow the field order of the
// header. Two swapped texts would still compile, as all fields have the same type, and a left-out
// last one would simply be empty. English has no entry because an unmatched code already ends
// there.
constexpr std::pair<std::string_view, ChatStrings> kRecords[] = {
    {"zh-CN",
     {"已取消", "本轮回复未完成：已取消", "应用已重启。请先检查文件事务恢复结果，再继续。", "Agent 任务已完成。",
      "Agent 正在等待你的回答。", "Agent 正在等待你的批准。"}},
    {"ja",
     {"キャンセルされました", "応答は完了していません：キャンセルされました",
      "アプリが再起動しました。ファイル操作の復旧結果を確認してから続行してください。",
      "エージェントのタスクが完了しました。", "エージェントが回答を待っています。",
      "エージェントが承認を待っています。"}},
    {"ko",
     {"취소됨", "응답이 완료되지 않았습니다: 취소됨",
      "앱이 다시 시작되었습니다. 계속하기 전에 파일 작업 복구 결과를 확인하세요.", "에이전트 작업이 완료되었습니다.",
      "에이전트가 답변을 기다리고 있습니다.", "에이전트가 승인을 기다리고 있습니다."}},
    {"de",
     {"Abgebrochen", "Antwort unvollständig: abgebrochen",
      "Die App wurde neu gestartet. Prüfe vor dem Fortfahren die Wiederherstellung der Dateioperationen.",
      "Der Agent hat die Aufgabe abgeschlossen.", "Der Agent wartet auf deine Antwort.",
      "Der Agent wartet auf deine Freigabe."}},
    {"fr",
     {"Annulé", "Réponse incomplète : annulée",
      "L\u2019application a redémarré. Vérifiez le résultat de la récupération des opérations sur les fichiers "
      "avant de continuer.",
      "L\u2019agent a terminé la tâche.", "L\u2019agent attend votre réponse.",
      "L\u2019agent attend votre approbation."}},
    {"es",
     {"Cancelado", "Respuesta incompleta: cancelada",
      "La aplicación se ha reiniciado. Comprueba el resultado de la recuperación de las operaciones con archivos "
      "antes de continuar.",
      "El agente ha completado la tarea.", "El agente espera tu respuesta.", "El agente espera tu aprobación."}},
    {"pt-BR",
     {"Cancelado", "Resposta incompleta: cancelada",
      "O aplicativo foi reiniciado. Confira o resultado da recuperação das operações com arquivos antes de "
      "continuar.",
      "O agente concluiu a tarefa.", "O agente aguarda sua resposta.", "O agente aguarda sua aprovação."}},
    {"ru",
     {"Отменено", "Ответ не завершён: отменено",
      "Приложение перезапущено. Прежде чем продолжить, проверьте результат восстановления файловых операций.",
      "Агент завершил задачу.", "Агент ждёт вашего ответа.", "Агент ждёт вашего одобрения."}},
    {"it",
     {"Annullato", "Risposta incompleta: annullata",
      "L\u2019app è stata riavviata. Controlla il risultato del ripristino delle operazioni sui file prima di "
      "continuare.",
      "L\u2019agente ha completato l\u2019attività.", "L\u2019agente attende la tua risposta.",
      "L\u2019agente attende la tua approvazione."}},
};

}  // namespace

// The whole code must match: "pt-BR" finds its record, while "pt" and "pt-br" fall through to
// English.
const ChatStrings& for_locale(std::string_view locale) {
  for (const auto& [code, record] : kRecords)
    if (code == locale) return record;
  // "en" also ends here, like any unlisted code.
  return kEnglish;
}

}  // namespace tvl::agent::chat_strings
