import { describe, expect, it } from 'vitest';
import { addMachineKey, isMacNavigator, railKey, thisComputer } from './platform';

describe('platform words and keys', () => {
  it.each([
    { name: 'client hints say macOS', nav: { userAgentData: { platform: 'macOS' }, platform: 'Linux x86_64' }, mac: true },
    { name: 'client hints say Linux', nav: { userAgentData: { platform: 'Linux' }, platform: 'MacIntel' }, mac: false },
    { name: 'old platform field', nav: { platform: 'MacIntel' }, mac: true },
    { name: 'Windows', nav: { platform: 'Win32', userAgent: 'Mozilla/5.0 (Windows NT 10.0)' }, mac: false },
    { name: 'Linux', nav: { platform: 'Linux x86_64' }, mac: false },
    { name: 'only a user agent', nav: { platform: '', userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)' }, mac: true },
  ])('$name', ({ nav, mac }) => {
    expect(isMacNavigator(nav)).toBe(mac);
  });

  it.each([
    { style: { mac: true, browser: false }, computer: 'this Mac', add: '⇧⌘A', rail: '⌘B' },
    { style: { mac: true, browser: true }, computer: 'this Mac', add: '⌥⇧A', rail: '⌘B' },
    { style: { mac: false, browser: true }, computer: 'this computer', add: 'Alt+Shift+A', rail: 'Alt+Shift+B' },
    { style: { mac: false, browser: false }, computer: 'this Mac', add: 'Ctrl+Shift+A', rail: 'Alt+Shift+B' },
  ])('words for $style', ({ style, computer, add, rail }) => {
    // The desktop shell names its own computer; without a bridge in this test the default words stand.
    expect(thisComputer(style)).toBe(computer);
    expect(addMachineKey(style)).toBe(add);
    expect(railKey(style)).toBe(rail);
  });
});
