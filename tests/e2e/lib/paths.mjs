// Where the suites find the built program and site folder.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const EXE = process.env.QUORVEL_EXE || path.join(ROOT, 'build/quorvel');
export const SITE_DIR = process.env.QUORVEL_SITE_DIR || path.join(ROOT, 'build/site');
