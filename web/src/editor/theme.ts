// The code editor's look: the page's dark well, the interface's code colour tokens, an accent caret.
import { HighlightStyle } from '@codemirror/language';
import { EditorView } from '@codemirror/view';
import { tags as t } from '@lezer/highlight';

export const editorTheme = EditorView.theme(
  {
    '&': { height: '100%', backgroundColor: 'var(--code-page)', color: 'var(--code-body)', fontSize: '11.5px' },
    '.cm-scroller': { fontFamily: 'ui-monospace, Menlo, monospace', lineHeight: '1.7' },
    '.cm-content': { caretColor: 'var(--accent)' },
    '.cm-cursor, .cm-dropCursor': { borderLeft: '2px solid var(--accent)' },
    '.cm-gutters': { backgroundColor: 'var(--code-page)', color: 'var(--muted)', borderRight: '1px solid var(--plate-edge)' },
    '.cm-activeLine': { backgroundColor: 'var(--code-well)' },
    '.cm-activeLineGutter': { backgroundColor: 'var(--code-well)', color: 'var(--text)' },
    '&.cm-focused .cm-selectionBackground, .cm-selectionBackground, ::selection': { backgroundColor: '#2f4a5a' },
    '.cm-selectionMatch': { backgroundColor: '#2b3a36' },
    '&.cm-focused .cm-matchingBracket': { backgroundColor: '#2f4038', outline: '1px solid #3f6a58' },
    '.cm-panels': { backgroundColor: 'var(--plate)', color: 'var(--text)', borderBottom: '1px solid var(--plate-edge)' },
    '.cm-panels input, .cm-panels button': { fontSize: '12px' },
    '.cm-searchMatch': { backgroundColor: '#4a3f1f' },
    '.cm-searchMatch-selected': { backgroundColor: '#6b5426' },
    '.cm-foldPlaceholder': { backgroundColor: 'var(--plate)', border: '1px solid var(--plate-edge)', color: 'var(--muted)' },
    '.cm-specialChar': { color: 'var(--lamp-amber)' },
  },
  { dark: true },
);

// Six voices; there is no red, invalid text takes the warning colour.
export const editorHighlight = HighlightStyle.define([
  { tag: t.comment, color: 'var(--code-comment)', fontStyle: 'italic' },
  {
    tag: [t.propertyName, t.definition(t.variableName), t.function(t.variableName), t.labelName, t.typeName, t.className],
    color: 'var(--code-name)', fontWeight: '600',
  },
  { tag: [t.string, t.regexp, t.special(t.string)], color: 'var(--code-string)' },
  { tag: [t.number, t.bool, t.null, t.atom], color: 'var(--code-literal)' },
  { tag: [t.keyword, t.modifier, t.self, t.operatorKeyword], color: 'var(--code-keyword)' },
  { tag: [t.operator, t.separator, t.bracket, t.punctuation], color: 'var(--code-punctuation)' },
  { tag: t.variableName, color: 'var(--code-body)' },
  { tag: t.invalid, color: 'var(--lamp-amber)' },
  { tag: t.heading, color: 'var(--code-name)', fontWeight: '700' },
  { tag: t.strong, fontWeight: '700' },
  { tag: t.emphasis, fontStyle: 'italic' },
  { tag: t.link, color: 'var(--code-keyword)', textDecoration: 'underline' },
]);
