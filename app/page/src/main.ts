import { mount } from 'svelte';
import App from './App.svelte';
import { createDriverApi } from './lib/services/create-api';
import './styles/tokens.css';
import './styles/base.css';

const target = document.getElementById('app')!;
void createDriverApi().then((api) => mount(App, { target, props: { api } }));
