/// <reference types="vite/client" />

declare const __MAVO_VERSION__: string;
