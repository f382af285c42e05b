// The code editor surface: one CodeMirror view per buffer area, reconfigured (never rebuilt) so that undo
// history and the cursor survive re-renders; a new path swaps document and language mode together.
import { useEffect, useRef } from 'react';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { bracketMatching, foldGutter, foldKeymap, indentOnInput, syntaxHighlighting } from '@codemirror/language';
import { highlightSelectionMatches, search, searchKeymap } from '@codemirror/search';
import { Compartment, EditorState, type Extension } from '@codemirror/state';
import {
  drawSelection, dropCursor, EditorView, highlightActiveLine, highlightActiveLineGutter, highlightSpecialChars, keymap,
  lineNumbers, rectangularSelection,
} from '@codemirror/view';
import { languageFor, loadLanguage } from './languages';
import { editorHighlight, editorTheme } from './theme';

export interface CodeSurfaceProps {
  path: string;
  content: string;
  onChange: (path: string, content: string) => void;
  onSave: () => void;
}

// Owned by the mounted surface: the latest props, read by the view's callbacks without rebuilding it.
interface Live {
  path: string;
  onChange: CodeSurfaceProps['onChange'];
  onSave: () => void;
}

function baseExtensions(live: { current: Live }, language: Compartment): Extension[] {
  return [
    lineNumbers(), highlightActiveLineGutter(), highlightSpecialChars(), history(), foldGutter(), drawSelection(),
    dropCursor(), EditorState.allowMultipleSelections.of(true), indentOnInput(), bracketMatching(),
    rectangularSelection(), highlightActiveLine(), highlightSelectionMatches(), search({ top: true }),
    EditorView.lineWrapping, syntaxHighlighting(editorHighlight), editorTheme, language.of([]),
    // Only a line feed ends a line: a carriage return stays in the text (and shows) instead of being dropped.
    EditorState.lineSeparator.of('\n'),
    keymap.of([
      // Also keeps the browser's own save dialog away.
      { key: 'Mod-s', preventDefault: true, run: () => (live.current.onSave(), true) },
      ...defaultKeymap, ...historyKeymap, ...searchKeymap, ...foldKeymap, indentWithTab,
    ]),
    EditorView.updateListener.of((update) => {
      if (update.docChanged) live.current.onChange(live.current.path, update.state.doc.toString());
    }),
  ];
}

export function CodeSurface({ path, content, onChange, onSave }: CodeSurfaceProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const language = useRef(new Compartment());
  const live = useRef<Live>({ path, onChange, onSave });
  live.current = { path: live.current.path, onChange, onSave };
  const shownPath = useRef<string | null>(null);

  useEffect(() => {
    const v = new EditorView({ parent: host.current! });
    view.current = v;
    return () => {
      v.destroy();
      view.current = null;
      shownPath.current = null;
    };
  }, []);

  // Keyed on the path only: keystrokes already live in the surface.
  useEffect(() => {
    const v = view.current;
    if (!v || shownPath.current === path) return;
    shownPath.current = path;
    live.current.path = path;
    v.setState(EditorState.create({ doc: content, extensions: baseExtensions(live, language.current) }));
    let current = true;
    loadLanguage(languageFor(path)).then(
      (mode) => {
        if (current && view.current === v) v.dispatch({ effects: language.current.reconfigure(mode) });
      },
      () => {},
    );
    return () => {
      current = false;
      shownPath.current = null;
    };
  }, [path]); // eslint-disable-line react-hooks/exhaustive-deps

  // A change from outside (a reload, the form view) replaces the text only when it differs, so typing is
  // never disturbed by its own echo.
  useEffect(() => {
    const v = view.current;
    if (!v || shownPath.current !== path) return;
    const doc = v.state.doc.toString();
    if (doc !== content) v.dispatch({ changes: { from: 0, to: doc.length, insert: content } });
  }, [content, path]);

  return <div className="code-surface" ref={host} data-path={path} />;
}
