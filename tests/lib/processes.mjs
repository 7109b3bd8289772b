// Processes as /proc shows them (Linux), for the suites' helpers and the time limit.
import fs from 'node:fs';

// The parent of each process now.
function parents() {
  const parent = new Map();
  for (const p of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    try {
      // The parent is the second field after the command, which is in parentheses.
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      parent.set(Number(p), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  return parent;
}

// Every process below `pid` now (children, their children, ...).
export function descendants(pid) {
  const parent = parents();
  const found = [];
  const walk = (of) => {
    for (const [child, ppid] of parent) {
      if (ppid === of) { found.push(child); walk(child); }
    }
  };
  walk(pid);
  return found;
}

// The processes whose environment holds `entry` ("NAME=value").
export function withEnvironment(entry) {
  const found = [];
  for (const p of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    try {
      if (fs.readFileSync(`/proc/${p}/environ`, 'utf8').split('\0').includes(entry)) found.push(Number(p));
    } catch { /* gone, or not ours to read */ }
  }
  return found;
}

// Whether a process runs (a zombie counts as gone).
export function alive(pid) {
  try {
    process.kill(pid, 0);
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^\d+ \(.*\) Z/.test(stat);
  } catch {
    return false;
  }
}
