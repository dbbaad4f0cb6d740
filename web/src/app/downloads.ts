// The downloads of this window: each started download_mod runs here, not
// on the page that started it, so the user keeps browsing while it runs.
// Its progress arrives as "download://progress" by the task id chosen here;
// the finished ones come from list_downloads.
import { ref, shallowReactive } from 'vue';
import { core, subscribe, type ArtifactRecord, type DownloadClassification, type DownloadProgress, type LibraryDownloadReceipt } from '../ipc';
import { errorText } from './notices';

export type TaskState = 'running' | 'completed' | 'cancelled' | 'failed';

export interface DownloadTask {
  taskId: string;
  label: string;
  state: TaskState;
  phase: string;
  downloaded: number;
  total: number | null;
  attempt: number;
  error: string | null;
  receipt: LibraryDownloadReceipt | null;
  startedAt: number;
  /** Where the download comes from and which game it is filed for. */
  origin: DownloadOrigin | null;
}

export interface DownloadOrigin {
  gameId: string | null;
  name: string;
  version: string | null;
  sourceId: string;
  projectId: string;
}

export const tasks = shallowReactive<DownloadTask[]>([]);
export const finished = ref<ArtifactRecord[]>([]);
export const finishedError = ref<string | null>(null);
export const panelOpen = ref(false);
/** The library entry whose install the user asked for from a finished download; the library page opens it. */
export const installAsked = ref<{ gameId: string; artifactId: string } | null>(null);

/** A task id the core accepts: letters, digits, "-" and "_", at most 128. */
export function newTaskId(): string {
  const random = globalThis.crypto?.randomUUID?.() ?? `${Date.now()}-${Math.random().toString(16).slice(2)}`;
  return `dl-${random}`;
}

/** Folds one progress report into its task; reports of tasks this window did not start are ignored. */
export function applyProgress(list: DownloadTask[], taskId: string, progress: DownloadProgress): DownloadTask | null {
  const task = list.find((t) => t.taskId === taskId);
  if (!task) return null;
  task.phase = progress.phase;
  task.downloaded = progress.downloaded;
  task.total = progress.total;
  task.attempt = progress.attempt;
  return task;
}

/** The share done, 0..1, or null while the size is unknown. */
export function fraction(task: Pick<DownloadTask, 'downloaded' | 'total' | 'state'>): number | null {
  if (task.state === 'completed') return 1;
  if (!task.total || task.total <= 0) return null;
  return Math.min(1, task.downloaded / task.total);
}

/** A cancelled run's rejection is the end the user asked for, not a failure. */
export function endState(cancelRequested: boolean, lastPhase: string): TaskState {
  return lastPhase === 'cancelled' || cancelRequested ? 'cancelled' : 'failed';
}

let listening: Promise<() => void> | null = null;
const cancelRequested = new Set<string>();

/** Starts the one subscription of the window (the frame calls it once). */
export function listenForProgress(): Promise<() => void> {
  listening ??= subscribe('download://progress', (payload) => {
    applyProgress(tasks, payload.taskId, payload.progress);
  });
  return listening;
}

export async function refreshFinished(): Promise<void> {
  try {
    finished.value = await core.list_downloads();
    finishedError.value = null;
  } catch (e) {
    finishedError.value = errorText(e);
  }
}

export interface StartDownload {
  label: string;
  resolutionId?: string;
  artifactId?: string;
  classification?: DownloadClassification;
  origin?: DownloadOrigin;
}

/** Starts a download and answers its task at once; the run goes on whatever page is shown. */
export function startDownload(request: StartDownload): DownloadTask {
  void listenForProgress();
  const task = shallowReactive<DownloadTask>({
    taskId: newTaskId(),
    label: request.label,
    state: 'running',
    phase: 'connecting',
    downloaded: 0,
    total: null,
    attempt: 1,
    error: null,
    receipt: null,
    startedAt: Date.now(),
    origin: request.origin ?? null,
  });
  tasks.unshift(task);
  panelOpen.value = true;
  core
    .download_mod({
      taskId: task.taskId,
      resolutionId: request.resolutionId ?? null,
      artifactId: request.artifactId ?? null,
      classification: request.classification ?? null,
    })
    .then(
      (receipt) => {
        task.receipt = receipt;
        task.state = 'completed';
        task.phase = 'completed';
        void refreshFinished();
      },
      (e: unknown) => {
        task.state = endState(cancelRequested.has(task.taskId), task.phase);
        task.error = errorText(e);
      },
    )
    .finally(() => cancelRequested.delete(task.taskId));
  return task;
}

export async function cancelDownload(task: DownloadTask): Promise<void> {
  if (task.state !== 'running') return;
  cancelRequested.add(task.taskId);
  try {
    await core.cancel_download({ taskId: task.taskId });
  } catch (e) {
    // The run ended meanwhile: its own answer says how.
    cancelRequested.delete(task.taskId);
    task.error = errorText(e);
  }
}

/** Drops the tasks that have ended from the panel. */
export function clearEnded(): void {
  for (let i = tasks.length - 1; i >= 0; --i) if (tasks[i]!.state !== 'running') tasks.splice(i, 1);
}
