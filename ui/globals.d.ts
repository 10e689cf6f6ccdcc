declare const __PAPERWICK_WEBSITE__: string;
