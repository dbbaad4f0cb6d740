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

export const pages: readonly PageEntry[] = [
  { id: 'chat', label: 'nav.chat', component: defineAsyncComponent(() => import('../pages/chat/ChatPage.vue')), inNav: true },
  { id: 'game', label: 'nav.game', component: placeholder, inNav: true },
  { id: 'library', label: 'nav.library', component: placeholder, inNav: true },
  { id: 'history', label: 'nav.history', component: defineAsyncComponent(() => import('../pages/history/HistoryPage.vue')), inNav: true },
  { id: 'plugins', label: 'nav.plugins', component: placeholder, inNav: true },
  { id: 'catalog', label: 'nav.catalog', component: placeholder, inNav: true },
  { id: 'trash', label: 'nav.trash', component: placeholder, inNav: true },
  { id: 'settings', label: 'nav.settings', component: defineAsyncComponent(() => import('../pages/settings/SettingsPage.vue')), inNav: true },
  { id: 'storage', label: 'nav.storage', component: defineAsyncComponent(() => import('../pages/storage/StoragePage.vue')), inNav: true },
  { id: 'onboarding', label: 'nav.onboarding', component: defineAsyncComponent(() => import('../pages/onboarding/OnboardingPage.vue')), inNav: false },
];

export function parseHash(hash: string): PageId | null {
  const id = hash.replace(/^#\/?/, '').split(/[/?]/)[0] ?? '';
  return pages.some((p) => p.id === id) ? (id as PageId) : null;
}

const current = ref<PageId | null>(parseHash(window.location.hash));
window.addEventListener('hashchange', () => {
  current.value = parseHash(window.location.hash);
});

export const currentPage = computed<PageId | null>(() => current.value);

export function navigate(id: PageId): void {
  if (window.location.hash !== `#/${id}`) window.location.hash = `#/${id}`;
  current.value = id;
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
