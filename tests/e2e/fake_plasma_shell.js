// A stand-in for the Plasma shell's script engine. "value FILE" prints, as
// UTF-8, the value of the JavaScript expression in FILE. "desktops FILE" runs
// the script in FILE against a shell of two desktops, whose only API is
// desktops(), and prints as JSON what each desktop was set to and which
// globals the script left.
"use strict";
const fs = require("fs");
const vm = require("vm");

const [mode, file] = process.argv.slice(2);
const source = fs.readFileSync(file, "utf8");

if (mode === "value") {
  const value = vm.runInNewContext(source, {}, { timeout: 5000 });
  process.stdout.write(Buffer.from(String(value), "utf8"));
} else {
  class Desktop {
    constructor() {
      this.wallpaperPlugin = "org.kde.color";
      this.currentConfigGroup = [];
      this.config = {};
    }
    writeConfig(key, value) {
      this.config[[...this.currentConfigGroup, key].join("/")] = value;
    }
  }
  const all = [new Desktop(), new Desktop()];
  const shell = { desktops: () => all };
  vm.createContext(shell);
  vm.runInContext(source, shell, { timeout: 5000 });
  process.stdout.write(JSON.stringify({
    desktops: all.map((d) => ({ plugin: d.wallpaperPlugin, config: d.config })),
    globals: Object.keys(shell),
  }));
}
