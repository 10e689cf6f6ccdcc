declare const __PAPERWICK_WEBSITE__: string;
declare const __PAPERWICK_VERSION__: string;
