// Hash routes inside the embedded origin: "#/settings", "#/storage", ...
// Each page is its own chunk, loaded when first shown.
import { computed, defineAsyncComponent, ref, type Component } from 'vue';

export type PageId =
  | 'chat' | 'game' | 'library' | 'history' | 'plugins' | 'catalog'
  | 'settings' | 'storage' | 'trash' | 'onboarding';

export interface PageEntry {
  id: PageId;
  /** Message key of the navigation label. */
  label: string;
  /** Built pages; the others show the empty state until they exist. */
  component: Component | null;
  /** Shown in the navigation (onboarding is reached from the start or the settings). */
  inNav: boolean;
}

const placeholder = null;

// Each page's chunk, loaded when it is first shown or when the window warms
// the pages up (warmPages).
const loaders = {
  chat: () => import('../pages/chat/ChatPage.vue'),
  game: () => import('../pages/game/GamePage.vue'),
  library: () => import('../pages/library/LibraryPage.vue'),
  history: () => import('../pages/history/HistoryPage.vue'),
  plugins: () => import('../pages/plugins/PluginsPage.vue'),
  catalog: () => import('../pages/catalog/CatalogPage.vue'),
  trash: () => import('../pages/trash/TrashPage.vue'),
  settings: () => import('../pages/settings/SettingsPage.vue'),
  storage: () => import('../pages/storage/StoragePage.vue'),
  onboarding: () => import('../pages/onboarding/OnboardingPage.vue'),
} satisfies Record<PageId, () => Promise<{ default: Component }>>;

export const pages: readonly PageEntry[] = [
  { id: 'chat', label: 'nav.chat', component: defineAsyncComponent(loaders.chat), inNav: true },
  { id: 'game', label: 'nav.game', component: defineAsyncComponent(loaders.game), inNav: true },
  { id: 'library', label: 'nav.library', component: defineAsyncComponent(loaders.library), inNav: true },
  { id: 'history', label: 'nav.history', component: defineAsyncComponent(loaders.history), inNav: true },
  { id: 'plugins', label: 'nav.plugins', component: defineAsyncComponent(loaders.plugins), inNav: true },
  { id: 'catalog', label: 'nav.catalog', component: defineAsyncComponent(loaders.catalog), inNav: true },
  { id: 'trash', label: 'nav.trash', component: defineAsyncComponent(loaders.trash), inNav: true },
  { id: 'settings', label: 'nav.settings', component: defineAsyncComponent(loaders.settings), inNav: true },
  { id: 'storage', label: 'nav.storage', component: defineAsyncComponent(loaders.storage), inNav: true },
  { id: 'onboarding', label: 'nav.onboarding', component: defineAsyncComponent(loaders.onboarding), inNav: false },
];

/**
 * Loads the code of every page one after the other, so that a page shown
 * for the first time draws as fast as one shown before. The entry stays
 * small; the rest comes once the first page is up.
 */
export async function warmPages(): Promise<void> {
  for (const load of Object.values(loaders)) {
    try {
      await load();
    } catch {
      // A page whose code does not load says so when it is shown.
    }
  }
}

export function parseHash(hash: string): PageId | null {
  const id = hash.replace(/^#\/?/, '').split(/[/?]/)[0] ?? '';
  return pages.some((p) => p.id === id) ? (id as PageId) : null;
}

/** What follows the page in the address ("#/game/<id>" gives the id), or null. */
export function parseParam(hash: string): string | null {
  const rest = hash.replace(/^#\/?/, '').split('?')[0]?.split('/').slice(1).join('/') ?? '';
  return rest === '' ? null : decodeURIComponent(rest);
}

const current = ref<PageId | null>(parseHash(window.location.hash));
const param = ref<string | null>(parseParam(window.location.hash));
window.addEventListener('hashchange', () => {
  current.value = parseHash(window.location.hash);
  param.value = parseParam(window.location.hash);
});

export const currentParam = computed<string | null>(() => param.value);

/** Opens a page on one item ("#/game/<id>"); null opens the page itself. */
export function navigateTo(id: PageId, item: string | null): void {
  const hash = item === null ? `#/${id}` : `#/${id}/${encodeURIComponent(item)}`;
  if (window.location.hash !== hash) window.location.hash = hash;
  current.value = id;
  param.value = item;
}

/**
 * Names the item the shown page settled on in the address, in place of the
 * address without one (no new history entry): the address stays the one
 * record of what the page shows, also across a reload.
 */
export function settleParam(id: PageId, item: string): void {
  // Only while the page is the one shown: a page on its way out keeps its hands off the next page's address.
  if (current.value !== id || param.value === item) return;
  window.history.replaceState(window.history.state, '', `#/${id}/${encodeURIComponent(item)}`);
  param.value = item;
}

export const currentPage = computed<PageId | null>(() => current.value);

export function navigate(id: PageId): void {
  if (window.location.hash !== `#/${id}`) window.location.hash = `#/${id}`;
  current.value = id;
  param.value = null;
}

/** Shows a page without changing the address: the start's landing page. */
export function land(id: PageId): void {
  current.value = id;
}

export function pageEntry(id: PageId): PageEntry {
  const found = pages.find((p) => p.id === id);
  if (!found) throw new Error(`no page ${id}`);
  return found;
}
