// Build settings put in by the page build (vite.config.ts).
declare const __KIVO_FEEDBACK_ADDRESS__: string;
declare const __KIVO_OLLAMA_DOWNLOAD_URL__: string;
declare const __KIVO_DOWNLOAD_PAGE_URL__: string;
declare const __KIVO_USER_GUIDE_URL__: string;
