// The one route table and the one navigation list: new pages are added here.
import type { ComponentType } from 'preact';
import { Cloud } from './pages/Cloud';
import { Dashboard } from './pages/Dashboard';
import { ProfileDetail } from './pages/ProfileDetail';
import { ProfileForm } from './pages/ProfileForm';
import { ProfileList } from './pages/ProfileList';
import { Settings } from './pages/Settings';
import { SnapshotDetail } from './pages/SnapshotDetail';
import { TargetDetail } from './pages/TargetDetail';
import { TargetForm } from './pages/TargetForm';
import { TargetList } from './pages/TargetList';

// Route parameters arrive as `params` (wouter's path syntax: ":id").
export type PageProps = { params: Record<string, string> };

export interface RouteDef {
  path: string;
  page: ComponentType<PageProps>;
}

// Order matters: fixed paths before parameterised ones.
export const routes: RouteDef[] = [
  { path: '/', page: Dashboard },
  { path: '/targets', page: TargetList },
  { path: '/targets/new', page: TargetForm },
  { path: '/targets/:id/edit', page: TargetForm },
  { path: '/targets/:id', page: TargetDetail },
  { path: '/snapshots/:id', page: SnapshotDetail },
  { path: '/storage-profiles', page: ProfileList },
  { path: '/storage-profiles/new', page: ProfileForm },
  { path: '/storage-profiles/:id/edit', page: ProfileForm },
  { path: '/storage-profiles/:id', page: ProfileDetail },
  { path: '/settings', page: Settings },
  { path: '/cloud', page: Cloud },
];

export interface NavEntry {
  label: string;
  href: string;
}

export const nav: NavEntry[] = [
  { label: 'Dashboard', href: '/' },
  { label: 'Targets', href: '/targets' },
  { label: 'Storage Profiles', href: '/storage-profiles' },
  { label: 'Cloud', href: '/cloud' },
  { label: 'Settings', href: '/settings' },
];

// Highlighting: an entry is current when its path is a prefix of the location; "/" only
// when the location is exactly "/".
export function isCurrent(href: string, location: string): boolean {
  if (href === '/') return location === '/';
  return location === href || location.startsWith(href + '/');
}
