// The same calls as driver_bench.cpp, made by Node's own playwright-core
// client talking to its own `run-driver` child over the same pipe protocol.
// Usage: node reference.js <playwright-core dir> <config json>
// Prints one JSON line: {start_to_page_ms, evaluate_us: [...], count_us: [...]}.
'use strict';
const path = require('path');
const [coreDir, configText] = process.argv.slice(2);
const config = JSON.parse(configText);
const { oop } = require(path.join(coreDir, 'lib', 'coreBundle.js'));

async function timeEach(n, call) {
  const samples = [];
  for (let i = 0; i < n; ++i) {
    const start = process.hrtime.bigint();
    await call();
    samples.push(Number(process.hrtime.bigint() - start) / 1000);
  }
  return samples;
}

(async () => {
  const started = process.hrtime.bigint();
  const { playwright, stop } = await oop.start();
  const browser = await playwright.chromium.launch({
    headless: true,
    executablePath: config.executable || undefined,
    args: config.args,
  });
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(config.url);
  const startToPage = Number(process.hrtime.bigint() - started) / 1e6;

  const locator = page.locator('button');
  await timeEach(config.warmup, () => page.evaluate('1 + 1'));
  await timeEach(config.warmup, () => locator.count());
  const evaluate = await timeEach(config.calls, () => page.evaluate('1 + 1'));
  const count = await timeEach(config.calls, () => locator.count());

  await browser.close();
  await stop();
  process.stdout.write(JSON.stringify({ start_to_page_ms: startToPage, evaluate_us: evaluate, count_us: count }) + '\n');
  process.exit(0);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
